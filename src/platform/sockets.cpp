/*
 * Turns the kernel's socket tables into sets of port numbers. ReadListeningPorts reads four files,
 * and each text goes through ParseSocketTable, which picks the rows in the wanted state and passes
 * their local address to ReachablePort. That step decodes the hex address and drops loopback ones.
 * IPv4 and IPv6 results land in the same set per protocol, so a port open on both appears once. A
 * bad row is skipped, whereas a file that exists but cannot be read fails the whole call.
 */
#include "platform/sockets.h"

#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace tunlark::platform {
namespace {

// The words are views into `line`, so they are valid only as long as the table's text is.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

std::optional<uint32_t> Hex32(std::string_view text) {
  uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // Rejects an empty text, a value over 32 bits and trailing characters: the whole text must be
  // the number.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The table prints an address as 32-bit words in the host's byte order, so
// copying each word back into memory gives the address in network order.
std::optional<std::vector<uint8_t>> AddressBytes(std::string_view hex) {
  // 8 hex digits are an IPv4 address, 32 an IPv6 one. IsLoopback relies on getting exactly 4 or 16
  // bytes.
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::vector<uint8_t> bytes(hex.size() / 2);
  for (size_t word = 0; word < hex.size() / 8; ++word) {
    auto value = Hex32(hex.substr(word * 8, 8));
    if (!value) return std::nullopt;
    std::memcpy(bytes.data() + word * 4, &*value, 4);
  }
  return bytes;
}

// 127.0.0.0/8, ::1, and 127.0.0.0/8 mapped into IPv6.
bool IsLoopback(const std::vector<uint8_t>& a) {
  if (a.size() == 4) return a[0] == 127;
  static constexpr std::array<uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(a.begin(), a.end(), kV6Loopback.begin())) return true;
  static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kMapped.begin(), kMapped.end(), a.begin()) && a[12] == 127;
}

// The port of "ADDRESS:PORT" unless the address is a loopback one.
std::optional<int64_t> ReachablePort(std::string_view local) {
  size_t colon = local.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto address = AddressBytes(local.substr(0, colon));
  // Unlike the address, the port is printed as a plain number and needs no reordering: "1F90" is
  // 8080.
  auto port = Hex32(local.substr(colon + 1));
  if (!address || !port || *port > 0xFFFF) return std::nullopt;
  if (IsLoopback(*address)) return std::nullopt;
  return static_cast<int64_t>(*port);
}

Status AddTable(const std::filesystem::path& path, std::string_view state,
                std::set<int64_t>& ports) {
  auto text = ReadFile(path);
  if (!text) {
    // The set stays as it was, so the other table of the same protocol still counts.
    if (text.error().code == ErrorCode::kNotFound) return {};
    return Fail(text.error());
  }
  ports.merge(ParseSocketTable(*text, state));
  return {};
}

}  // namespace

std::set<int64_t> ParseSocketTable(std::string_view table, std::string_view state) {
  std::set<int64_t> ports;
  while (!table.empty()) {
    size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    // A last line without a line feed is still handled; the table then becomes empty and the loop
    // ends.
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    // "sl local_address rem_address st ...": the heading row has no ':' in
    // its first word.
    auto words = Words(line);
    // The size test comes first because words[3] is read after it. A data row starts with its
    // number and a colon, such as "0:".
    if (words.size() < 4 || !words[0].ends_with(':') || words[3] != state) continue;
    if (auto port = ReachablePort(words[1])) ports.insert(*port);
  }
  return ports;
}

Result<ListeningPorts> ReadListeningPorts(const std::filesystem::path& proc_net) {
  static constexpr std::string_view kTcpListen = "0A";
  static constexpr std::string_view kUdpUnconnected = "07";
  ListeningPorts ports;
  for (const char* name : {"tcp", "tcp6"}) {
    if (auto added = AddTable(proc_net / name, kTcpListen, ports.tcp); !added) {
      // One failed table discards the ports gathered so far, so a caller does not take a partial
      // list for the full one.
      return Fail(added.error());
    }
  }
  for (const char* name : {"udp", "udp6"}) {
    if (auto added = AddTable(proc_net / name, kUdpUnconnected, ports.udp); !added) {
      return Fail(added.error());
    }
  }
  return ports;
}

}  // namespace tunlark::platform
