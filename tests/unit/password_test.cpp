/*
 * Checks how the panel password is hashed, verified and written back to the config file, together
 * with the second-factor keys stored beside it. Hashes made directly with the crypt library are
 * compared with the code under test, so that the two don't merely agree with themselves. The file
 * tests compare whole texts, because a rewrite must leave the other settings as they were.
 */
#include "database/password.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include "database/json.h"
#include "database/store.h"
#include "fake_runner.h"
#include "platform/files.h"

namespace tunlark::database {
namespace {

using testing::FakeHost;
using testing::FakeRunner;
using testing::TempDir;

// A cost of 0 asks for the library's default, and null random bytes let it draw the salt from the
// system, so the result differs on every run.
std::string Hash(const char* prefix, const char* password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(nullptr, crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, sizeof setting)) << prefix;
  crypt_data data{};
  // crypt_rn returns a pointer into data. The conversion to std::string copies the text before
  // data goes out of scope.
  return crypt_rn(password, setting, &data, sizeof data);
}

TEST(Password, HashFormatsAndThePlainFallback) {
  // The published SHA-512 crypt test vector: salt "saltstring", "Hello world!".
  const std::string sha512 =
      "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/"
      "O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoEOfaS35inz1";
  const std::string yescrypt = Hash("$y$", "Hello world!");
  const std::string bcrypt = Hash("$2b$", "Hello world!");
  ASSERT_TRUE(yescrypt.starts_with("$y$")) << yescrypt;
  ASSERT_TRUE(bcrypt.starts_with("$2b$")) << bcrypt;
  // "hash" is whether the stored text counts as a hash, "match" whether the given password opens
  // it. The $1$ and $5$ prefixes are not among the recognised ones, so such texts are plain
  // passwords. The last row gives the stored text itself as the password: a fall back to plain
  // comparison would let it in.
  struct {
    std::string stored;
    const char* given;
    bool hash;
    bool match;
  } cases[] = {
      {sha512, "Hello world!", true, true},
      {sha512, "Hello world", true, false},
      {yescrypt, "Hello world!", true, true},
      {yescrypt, "hello world!", true, false},
      {bcrypt, "Hello world!", true, true},
      {bcrypt, "", true, false},
      // Anything else is the password itself, compared byte for byte.
      {"qoltz", "qoltz", false, true},
      {"qoltz", "qoltz ", false, false},
      {"$1$abc$def", "$1$abc$def", false, true},
      {"$5$x", "$5$x", false, true},
      {"", "", false, true},
      {"$y$", "", true, false},  // meant as a hash but unreadable: matches nothing
      {"$6$saltstring", "$6$saltstring", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.hash, IsPasswordHash(c.stored)) << c.stored;
    EXPECT_EQ(c.match, VerifyPassword(c.given, c.stored)) << c.stored << " / " << c.given;
  }
  EXPECT_TRUE(IsUnreadableHash("$y$"));
  EXPECT_FALSE(IsUnreadableHash(yescrypt));
  EXPECT_FALSE(IsUnreadableHash("qoltz"));
  // The view holds 12 letters, a NUL and an "x", 14 bytes. crypt reads only up to the NUL and
  // would find the right password, so the extra bytes have to be refused before that.
  EXPECT_FALSE(VerifyPassword(std::string_view("Hello world!\0x", 14), sha512));
}

TEST(Password, NewHashesAreSaltedYescrypt) {
  auto first = HashPassword("correct horse battery");
  auto second = HashPassword("correct horse battery");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->starts_with("$y$")) << *first;
  // The same password gives two different texts because each call draws its own salt.
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(VerifyPassword("correct horse battery", *first));
  EXPECT_FALSE(VerifyPassword("correct horse batter", *first));
}

// The folder and the runner are declared before the host, which is built from both; members are
// initialised in order of declaration.
class ConfigFile : public ::testing::Test {
 protected:
  ConfigFile() : host_(FakeHost(runner_, dir_.path())) {}
  std::string Text() { return *platform::ReadFile(host_.paths.ConfigFile()); }

  TempDir dir_;
  FakeRunner runner_;
  platform::Host host_;
};

TEST_F(ConfigFile, OnlyThePasswordValueChangesAndSecondFactorKeysComeAndGo) {
  // Once loaded, the config file has to exist with "qoltz" as its password, the value replaced
  // below.
  ASSERT_FALSE(LoadConfig(host_.paths).error);
  const std::string original = Text();
  ASSERT_TRUE(WriteAccessSettings(host_.paths, "$y$j9T$abc$def", SecondFactor{}));
  std::string expected = original;
  // The 7 characters are the five letters and their two quotes.
  expected.replace(expected.find("\"qoltz\""), 7, "\"$y$j9T$abc$def\"");
  EXPECT_EQ(expected, Text());
  // The file has no line break at its end, so the count of breaks is one less than that of lines.
  EXPECT_EQ(6, std::count(expected.begin(), expected.end(), '\n') + 1);

  SecondFactor second{true, "JBFHX9CSUMMI2IFV", {"aa", "bb"}, ""};
  ASSERT_TRUE(WriteAccessSettings(host_.paths, "$y$j9T$abc$def", second));
  // Cuts off the closing line break and brace, 2 characters, and adds the new members in their
  // place. Nothing before them may change.
  EXPECT_EQ(expected.substr(0, expected.size() - 2) +
                ",\n  \"totp_secret\": \"JBFHX9CSUMMI2IFV\",\n  \"totp_recovery\": [\n"
                "    \"aa\",\n    \"bb\"\n  ]\n}",
            Text());
  EXPECT_EQ(second, ParseSecondFactor(Text()));
  auto config = ParseConfig(Text());
  EXPECT_FALSE(config.error);
  EXPECT_EQ("$y$j9T$abc$def", config.value->Password);

  // Writing a second factor that is off removes both keys and gives back the earlier text byte for
  // byte.
  ASSERT_TRUE(WriteAccessSettings(host_.paths, "$y$j9T$abc$def", SecondFactor{}));
  EXPECT_EQ(expected, Text());
}

TEST_F(ConfigFile, OtherMembersStayAndTheKeyTheReaderTakesIsChanged) {
  ASSERT_TRUE(platform::WriteFile(host_.paths.ConfigFile(),
                                  R"({"port":"9000","extra":[1,2],"PASSWORD":"old"})", 0600));
  // The key is found whatever its case and keeps its spelling. A second "password" member beside
  // it would leave two values for one setting.
  ASSERT_TRUE(WriteAccessSettings(host_.paths, "new", SecondFactor{}));
  EXPECT_EQ(
      "{\n  \"port\": \"9000\",\n  \"extra\": [\n    1,\n    2\n  ],\n  \"PASSWORD\": \"new\"\n}",
      Text());
  ASSERT_TRUE(platform::WriteFile(host_.paths.ConfigFile(), "{broken", 0600));
  // A file that can't be parsed is left untouched, since writing it anew would lose whatever it
  // held.
  EXPECT_FALSE(WriteAccessSettings(host_.paths, "new", SecondFactor{}));
  EXPECT_EQ("{broken", Text());
}

TEST(SecondFactorKeys, AbsentMeansOffDamagedMeansLocked) {
  // Keys that are present but unusable still count as enabled. Otherwise a damaged secret would
  // quietly switch the second factor off. A missing recovery list is no damage, but one of the
  // wrong type is.
  struct {
    const char* text;
    bool enabled;
    bool damaged;
  } cases[] = {
      {R"({"password":"x"})", false, false},
      {R"({"totp_secret":"JBSWY3DPEHPK3PXP","totp_recovery":["a"]})", true, false},
      {R"({"TOTP_Secret":"JBSWY3DPEHPK3PXP"})", true, false},
      {R"({"totp_secret":""})", true, true},
      {R"({"totp_secret":"not base32!"})", true, true},
      {R"({"totp_secret":5})", true, true},
      {R"({"totp_secret":"JBSWY3DPEHPK3PXP","totp_recovery":"a"})", true, true},
      {R"({"totp_secret":"JBSWY3DPEHPK3PXP","totp_recovery":[1]})", true, true},
  };
  for (const auto& c : cases) {
    auto second = ParseSecondFactor(c.text);
    EXPECT_EQ(c.enabled, second.Enabled) << c.text;
    EXPECT_EQ(c.damaged, !second.Damage.empty()) << c.text;
  }
}

}  // namespace
}  // namespace tunlark::database
