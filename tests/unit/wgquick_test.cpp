/*
 * Checks ParseWgQuick, which turns the text of a wg-quick configuration into an interface with its
 * peers, or into an error with a line number and messages in English and Russian. One test reads a
 * full sample and follows its values into the result, including the settings that are recognised
 * but set aside in the dropped lists. A table of broken inputs then pins the exact message and
 * line of each refusal. The remaining tests cover byte order marks, line ends, the shortening of
 * quoted text and the key check.
 */
#include "database/wgquick.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto.h"

namespace tunlark::database {
namespace {

// A key's text: base64 of 32 bytes of `fill`.
std::string Key(char fill) { return platform::Base64(std::string(32, fill)); }

std::string Sample() {
  return "[Interface]\n"
         "# the office VPN\n"
         "PrivateKey = " +
         Key('s') +
         "\n"
         "Address = 10.7.0.1/24, fd00::1/64\n"
         "ListenPort = 51820\n"
         "DNS = 1.1.1.1\n"
         "DNS = 9.9.9.9\n"
         "MTU = 1420\n"
         "PostUp = iptables -A FORWARD -i %i -j ACCEPT\n"
         "\n"
         "# Alice phone\n"
         "[Peer]\n"
         "PublicKey = " +
         Key('a') +
         "\n"
         "AllowedIPs = 10.7.0.2/32\n"
         "\n"
         "[peer]\n"
         "publickey = " +
         Key('b') +
         "   # inline comment\r\n"
         "PresharedKey = " +
         Key('p') +
         "\n"
         "AllowedIPs = 10.7.0.3/32, 192.168.5.0/24\n"
         "Endpoint = 198.51.100.2:41000\n"
         "PersistentKeepalive = 25\n";
}

TEST(WgQuick, ReadsInterfacePeersNamesAndDroppedSettings) {
  auto config = ParseWgQuick(Sample());
  ASSERT_TRUE(config) << config.error().en;
  EXPECT_EQ(1, config->line);
  EXPECT_EQ(Key('s'), config->private_key);
  // One Address line with a comma gives two entries, while the two DNS lines below are joined into
  // a single string with ", ".
  EXPECT_EQ((std::vector<std::string>{"10.7.0.1/24", "fd00::1/64"}), config->addresses);
  EXPECT_EQ(51820, config->listen_port);
  EXPECT_EQ("1.1.1.1, 9.9.9.9", config->dns);
  // ASSERT rather than EXPECT, because the next lines index into the list and must not run if it
  // is shorter.
  ASSERT_EQ(2u, config->dropped.size());
  EXPECT_EQ(8, config->dropped[0].line);
  EXPECT_EQ("MTU", config->dropped[0].key);
  EXPECT_EQ("PostUp", config->dropped[1].key);
  EXPECT_EQ("iptables -A FORWARD -i %i -j ACCEPT", config->dropped[1].value);

  ASSERT_EQ(2u, config->peers.size());
  EXPECT_EQ(12, config->peers[0].line);
  // The name comes from the comment directly above the [Peer] header.
  EXPECT_EQ("Alice phone", config->peers[0].name);
  EXPECT_EQ(Key('a'), config->peers[0].public_key);
  EXPECT_EQ((std::vector<std::string>{"10.7.0.2/32"}), config->peers[0].allowed_ips);
  // A blank line parts a comment from the header below it.
  EXPECT_EQ("", config->peers[1].name);
  // The key was written as "publickey" under "[peer]", so section and key names match in any case.
  // The inline comment, the spaces before it and the carriage return are all gone from the value.
  EXPECT_EQ(Key('b'), config->peers[1].public_key);
  EXPECT_EQ(Key('p'), config->peers[1].preshared_key);
  EXPECT_EQ((std::vector<std::string>{"10.7.0.3/32", "192.168.5.0/24"}),
            config->peers[1].allowed_ips);
  // Endpoint and PersistentKeepalive are accepted in a peer but kept only as dropped settings, in
  // file order.
  ASSERT_EQ(2u, config->peers[1].dropped.size());
  EXPECT_EQ("Endpoint", config->peers[1].dropped[0].key);
  EXPECT_EQ("PersistentKeepalive", config->peers[1].dropped[1].key);
}

TEST(WgQuick, RefusesWhatItDoesNotKnowWithTheLine) {
  const std::string good_interface =
      "[Interface]\nPrivateKey = " + Key('s') + "\nAddress = 10.7.0.1/24\nListenPort = 51820\n";
  const std::string peer = "[Peer]\nPublicKey = " + Key('a') + "\n";
  static const struct {
    std::string text;
    int line;
    std::string en;
  } cases[] = {
      {"", 0, "not a wg-quick configuration: it has no [Interface] section"},
      {"hello world\n", 1, "line 1: expected \"Key = value\": hello world"},
      {"{\"servers\": []}\n", 1, "line 1: expected \"Key = value\": {\"servers\": []}"},
      {std::string("[Interface]\n\xff\xfe\n"), 0,
       "not a wg-quick configuration: the file is not UTF-8 text"},
      {"PrivateKey = x\n", 1, "line 1: PrivateKey stands before any section"},
      {good_interface + "[Server]\n", 5, "line 5: unknown section [Server]"},
      {good_interface + "[Peer\n", 5, "line 5: a section header must end with \"]\": [Peer"},
      {good_interface + "Table = off\nFoo = 1\n", 6, "line 6: unknown key Foo in [Interface]"},
      {good_interface + peer + "Address = 10.7.0.2/32\n", 7,
       "line 7: unknown key Address in [Peer]"},
      {good_interface + "ListenPort = 51821\n", 5,
       "line 5: ListenPort is given twice in [Interface]"},
      {good_interface + "[Interface]\n", 5,
       "line 5: a second [Interface] (the first is on line 1)"},
      {"[Interface]\nPrivateKey = abc=\n", 2,
       "line 2: PrivateKey is not a WireGuard key (base64 of 32 bytes)"},
      {"[Interface]\nPrivateKey = " + platform::Base64(std::string(31, 'x')) + "\n", 2,
       "line 2: PrivateKey is not a WireGuard key (base64 of 32 bytes)"},
      {good_interface + "[Peer]\nPublicKey = " + Key('a').substr(0, 43) + "!\n", 6,
       "line 6: PublicKey is not a WireGuard key (base64 of 32 bytes)"},
      {good_interface + peer + "PresharedKey = short\n", 7,
       "line 7: PresharedKey is not a WireGuard key (base64 of 32 bytes)"},
      {"[Interface]\nAddress = 10.7.0.300/24\n", 2,
       "line 2: Address holds an invalid address: 10.7.0.300/24"},
      {"[Interface]\nAddress = 10.7.0.1/33\n", 2,
       "line 2: Address holds an invalid address: 10.7.0.1/33"},
      {good_interface + peer + "AllowedIPs = 10.7.0.2/32, example.com\n", 7,
       "line 7: AllowedIPs holds an invalid address: example.com"},
      {"[Interface]\nListenPort = 70000\n", 2,
       "line 2: ListenPort must be a port from 1 to 65535: 70000"},
      {"[Interface]\nListenPort = 0x10\n", 2,
       "line 2: ListenPort must be a port from 1 to 65535: 0x10"},
      {"[Interface]\nMTU = big\n", 2, "line 2: MTU must be a number: big"},
      {"[Interface]\nDNS =\n", 2, "line 2: DNS has no value"},
      {good_interface + peer + "Endpoint = 198.51.100.2\n", 7,
       "line 7: Endpoint must be HOST:PORT: 198.51.100.2"},
      {good_interface + peer + "PersistentKeepalive = -1\n", 7,
       "line 7: PersistentKeepalive must be off or 0 to 65535: -1"},
      {"[Interface]\nAddress = 10.7.0.1/24\nListenPort = 1\n", 1,
       "line 1: [Interface] has no PrivateKey"},
      {"[Interface]\nPrivateKey = " + Key('s') + "\nListenPort = 1\n", 1,
       "line 1: [Interface] has no Address"},
      {"[Interface]\nPrivateKey = " + Key('s') + "\nAddress = 10.7.0.1/24\n", 1,
       "line 1: [Interface] has no ListenPort"},
      {good_interface + "\n[Peer]\nAllowedIPs = 10.7.0.2/32\n", 6,
       "line 6: [Peer] has no PublicKey"},
      {good_interface + peer, 5, "line 5: [Peer] has no AllowedIPs"},
      {good_interface + "# " + std::string(65, 'n') + "\n" + peer + "AllowedIPs = 10.7.0.2\n", 5,
       "line 5: the peer's name is longer than 64 bytes"},
      {good_interface + "DNS = " + std::string(129, '1') + "\n", 1,
       "line 1: DNS is longer than 128 bytes"},
      {std::string(kMaxWgQuickBytes + 1, '#'), 0, "the file is larger than 262144 bytes"},
  };
  // The oversized case is one long comment of kMaxWgQuickBytes + 1 bytes. It is refused for its
  // size and not for having no [Interface], so the size is checked first.
  for (const auto& c : cases) {
    auto config = ParseWgQuick(c.text);
    ASSERT_FALSE(config) << c.en;
    EXPECT_EQ(c.line, config.error().line) << c.en;
    EXPECT_EQ(c.en, config.error().en);
    EXPECT_FALSE(config.error().ru.empty()) << c.en;
    if (c.line > 0) {
      EXPECT_TRUE(config.error().ru.starts_with("строка " + std::to_string(c.line) + ": "))
          << config.error().ru;
    }
  }
}

TEST(WgQuick, ReadsAFileWithAByteOrderMarkAndWindowsLineEnds) {
  // The three leading bytes are the UTF-8 byte order mark; unless they are skipped, the first line
  // would not read as a section header. Port 1 is the lowest one allowed, and a file without peers
  // is valid.
  auto config = ParseWgQuick("\xEF\xBB\xBF[Interface]\r\nPrivateKey = " + Key('s') +
                             "\r\nAddress = 10.7.0.1/24\r\nListenPort = 1\r\n");
  ASSERT_TRUE(config) << config.error().en;
  EXPECT_EQ(1, config->listen_port);
  EXPECT_TRUE(config->peers.empty());
}

TEST(WgQuick, RussianMessagesAndShownText) {
  // The control byte in the key name has to come out as the four visible characters \x01, so that
  // a message never carries it raw.
  auto config = ParseWgQuick("[Interface]\nFoo\x01 = 1\n");
  ASSERT_FALSE(config);
  EXPECT_EQ("строка 2: неизвестный ключ Foo\\x01 в разделе [Interface]", config.error().ru);
  // Text is cut at 40 bytes: 50 letters become 40 and an ellipsis. In the next check "ж" takes two
  // bytes, the 40th and 41st, so the cut moves back to 39.
  EXPECT_EQ(std::string(40, 'x') + "…", ShownText(std::string(50, 'x')));
  // Cut before a character, never inside it.
  EXPECT_EQ(std::string(39, 'x') + "…", ShownText(std::string(39, 'x') + "ж" + "yyyy"));
}

TEST(WgQuick, KeysAreBase64OfThirtyTwoBytes) {
  // 32 bytes encode to 44 characters, the last of them "=".
  EXPECT_TRUE(IsWireGuardKey(Key('k')));
  EXPECT_FALSE(IsWireGuardKey(""));
  // The first 43 characters are the same key without its padding, which is refused.
  EXPECT_FALSE(IsWireGuardKey(Key('k').substr(0, 43)));
  // 33 bytes also encode to 44 characters but with no padding, so length alone would not catch
  // this one.
  EXPECT_FALSE(IsWireGuardKey(platform::Base64(std::string(33, 'k')).substr(0, 44)));
  // Right length and padding, but "*" is not in the base64 alphabet.
  EXPECT_FALSE(IsWireGuardKey(std::string(43, '*') + "="));
}

}  // namespace
}  // namespace tunlark::database
