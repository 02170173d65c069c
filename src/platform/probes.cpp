/*
 * Finds out how the host is reached (its addresses and its default interface) and switches on IPv4
 * forwarding. The address lookups fall back on one another: the public lookup ends in the local
 * one, and the panel's address tries the local one first. Commands and the HTTPS request go
 * through Host, while the local address is read straight from the system with getifaddrs. The
 * lookups answer with a fallback value when they find nothing; only the forwarding switch reports
 * errors.
 */
#include "platform/probes.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/log.h"
#include "platform/text.h"

namespace tunlark::platform {
namespace {

// Only a line that sets the key counts: Debian ships it commented out
// ("#net.ipv4.ip_forward=1"), which must not stop the append.
// clang-format off
constexpr const char* kPersistForwarding = "grep -qE '^[[:space:]]*net\\.ipv4\\.ip_forward[[:space:]]*=' /etc/sysctl.conf || echo 'net.ipv4.ip_forward=1' >> /etc/sysctl.conf";
constexpr std::string_view kNoInterface = "⚠️  Не удалось определить сетевой интерфейс, использую eth0";
// clang-format on

bool IsLoopbackV4(const in_addr& addr) { return (ntohl(addr.s_addr) >> 24) == 127; }

std::string Dotted(const in_addr& addr) {
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

// Answers the pipeline's whole output, trimmed; it is a single line because the pipelines passed
// in end in `head -n1`. A failed run and blank output both give nothing, so the caller moves on to
// its next source.
std::optional<std::string> FirstLine(platform::Host& host, const std::string& pipeline) {
  auto run = host.Runner().Run({"sh", "-c", pipeline}, platform::Capture::kStdout);
  if (!run.ok() || run.output.empty()) return std::nullopt;
  std::string name(platform::Trim(run.output));
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

bool IsDottedIPv4(std::string_view text) {
  auto parts = platform::Split(text, '.');
  if (parts.size() != 4) return false;
  for (const auto& part : parts) {
    // At most three digits per part also keeps std::stoi below from overflowing.
    if (part.empty() || part.size() > 3) return false;
    if (part.find_first_not_of("0123456789") != std::string::npos) return false;
    // "0" passes but "01" does not: some parsers read a leading zero as octal.
    if (part.size() > 1 && part[0] == '0') return false;
    if (std::stoi(part) > 255) return false;
  }
  return true;
}

std::string GetServerEndpoint(platform::Host& host) {
  auto body = host.HttpsGet(host.echo_url);
  // The body comes from outside, so anything but a bare address, such as an error page, is dropped
  // in favour of the local address.
  if (body && IsDottedIPv4(*body)) return *body;
  return GetLocalIP();
}

std::string GetLocalIP() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "127.0.0.1";
  std::string found;
  for (ifaddrs* entry = list; entry && found.empty(); entry = entry->ifa_next) {
    // getifaddrs leaves ifa_addr null for an interface without an address, so this must come
    // before the family is read.
    if (!entry->ifa_addr || !entry->ifa_netmask) continue;
    in_addr v4{};
    if (entry->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      // A mapped address is ::ffff:a.b.c.d: the IPv4 address is the last 4 of its 16 bytes,
      // already in network order.
      std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
    } else {
      continue;
    }
    // A loopback address leaves `found` empty, which keeps the loop going; the first other address
    // ends it.
    if (!IsLoopbackV4(v4)) found = Dotted(v4);
  }
  ::freeifaddrs(list);
  return found.empty() ? "127.0.0.1" : found;
}

std::string PanelAddress(platform::Host& host) {
  std::string address = GetLocalIP();
  if (address == "127.0.0.1") address = GetServerEndpoint(host);
  return address;
}

std::string GetDefaultInterface(platform::Host& host) {
  if (auto name = FirstLine(host, "ip route | grep default | awk '{print $5}' | head -n1")) {
    return *name;
  }
  // Second try, by the word after "dev" rather than by the fifth column.
  if (auto name =
          FirstLine(host, "ip -4 route ls | grep default | grep -Po '(?<=dev )\\S+' | head -n1")) {
    return *name;
  }
  platform::Log(kNoInterface);
  return "eth0";
}

Status EnableIPForwarding(platform::Host& host) {
  auto set =
      host.Runner().Run({"sysctl", "-w", "net.ipv4.ip_forward=1"}, platform::Capture::kCombined);
  if (!set.ok()) {
    return Fail(fmt::format("sysctl failed: {}, output: {}", set.error->message, set.output));
  }
  auto check =
      host.Runner().Run({"cat", "/proc/sys/net/ipv4/ip_forward"}, platform::Capture::kStdout);
  // Only a value that was read and is not "1" counts as a failure; when the read itself fails,
  // sysctl's success stands.
  if (check.ok()) {
    std::string_view value = platform::Trim(check.output);
    if (value != "1") return Fail(fmt::format("IP forwarding не включился, значение: {}", value));
  }
  // The grep guards the append, so calling this again does not add a second line.
  auto persist = host.Runner().Run({"sh", "-c", kPersistForwarding}, platform::Capture::kNone);
  if (!persist.ok()) return Fail(*persist.error);
  return {};
}

}  // namespace tunlark::platform
