/*
 * Checks one-time codes and the text encodings around them against published test vectors.
 * TotpStep turns a Unix time into the counter that Hotp and TotpCode combine with the key.
 */
#include "platform/totp.h"

#include <gtest/gtest.h>

#include "platform/crypto.h"

namespace tunlark::platform {
namespace {

TEST(Totp, Rfc6238Sha1Vectors) {
  const std::string key = "12345678901234567890";
  struct {
    int64_t time;
    const char* code;
  } cases[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.code, Hotp(key, static_cast<uint64_t>(TotpStep(c.time)), 8)) << c.time;
    // A shorter code is the same number with fewer trailing digits kept: time 59 is step 1, whose
    // 94287082 becomes 287082.
    EXPECT_EQ(std::string(c.code).substr(2), TotpCode(key, TotpStep(c.time))) << c.time;
  }
}

TEST(Totp, Base32RoundTripsAndRefusesOtherText) {
  EXPECT_EQ("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", Base32Encode("12345678901234567890"));
  std::string out;
  // Lower case, spaces and absent padding are all accepted.
  ASSERT_TRUE(Base32Decode("gezdgnbvgy3tqojq gezdgnbvgy3tqojq", out));
  EXPECT_EQ("12345678901234567890", out);
  ASSERT_TRUE(Base32Decode("MZXW6===", out));
  EXPECT_EQ("foo", out);
  // The digit 1 is not in the Base32 alphabet, and padding may not stand in the middle.
  EXPECT_FALSE(Base32Decode("MZXW1", out));
  EXPECT_FALSE(Base32Decode("MZ=XW", out));
  EXPECT_EQ("Zm9v_-8", Base64Url("foo\xff\xef"));
}

TEST(Base64, Rfc4648VectorsBothWaysAndOtherTextRefused) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\0", 3), "AP8A"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(text, Base64(bytes));
    EXPECT_EQ(bytes, Unbase64(text)) << text;
  }
  // In turn: missing padding, a foreign character, too little padding and too much.
  for (const char* bad : {"Zm9", "Zm9v!A==", "Zm9vYg=", "Z==="}) {
    EXPECT_FALSE(Unbase64(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tunlark::platform
