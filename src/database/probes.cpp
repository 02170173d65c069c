#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "database/text.h"
#include "database/utils.h"
#include "platform/log.h"

namespace tunlark::database {
namespace {

// The whole echo request, name lookup included, gets this long.
constexpr std::chrono::seconds kEchoTimeLimit{3};
// An address is at most 15 characters; anything much longer is not one.
constexpr size_t kEchoMaxBody = 64;

// clang-format off
constexpr const char* kPersistForwarding = "grep -q 'net.ipv4.ip_forward' /etc/sysctl.conf || echo 'net.ipv4.ip_forward=1' >> /etc/sysctl.conf";
constexpr std::string_view kNoInterface = "⚠️  Не удалось определить сетевой интерфейс, использую eth0";
// clang-format on

// "https://host[:port]/path" as the base the client takes and the path.
std::pair<std::string, std::string> SplitUrl(const std::string& url) {
  auto scheme_end = url.find("://");
  size_t host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  auto path_start = url.find('/', host_start);
  if (path_start == std::string::npos) return {url, "/"};
  return {url.substr(0, path_start), url.substr(path_start)};
}

std::optional<std::string> FetchEcho(const std::string& url) {
  auto [base, path] = SplitUrl(url);
  httplib::Client client(base);
  if (!client.is_valid()) return std::nullopt;
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(kEchoTimeLimit);
  client.set_read_timeout(kEchoTimeLimit);
  client.set_write_timeout(kEchoTimeLimit);
  std::string body;
  // Returning false makes the client abort the transfer, which turns the result into an error. A
  // body of 64 bytes still passes; the chunk that takes it past that ends the request, so a long
  // answer is not read to its end.
  auto result = client.Get(path, [&body](const char* data, size_t length) {
    body.append(data, length);
    return body.size() <= kEchoMaxBody;
  });
  if (!result) return std::nullopt;
  return body;
}

// The library's limits do not cover the name lookup, so the request runs on
// a thread of its own and is abandoned when it takes too long.
std::optional<std::string> HttpsGetWithLimit(const std::string& url) {
  // Shared between the caller and the detached thread: if the caller gives up first, the thread
  // still has a valid promise to fill. The URL is captured by value for the same reason.
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = promise->get_future();
  std::thread([promise, url] {
    try {
      promise->set_value(FetchEcho(url));
    } catch (...) {
      // An exception leaving a thread's function would end the whole program, so it becomes an
      // empty answer.
      promise->set_value(std::nullopt);
    }
  }).detach();
  // The extra second lets a request that ends at its own 3-second limit still deliver its result,
  // so the caller waits 4 seconds at most.
  if (future.wait_for(kEchoTimeLimit + std::chrono::seconds(1)) != std::future_status::ready) {
    return std::nullopt;
  }
  return future.get();
}

bool IsLoopbackV4(const in_addr& addr) { return (ntohl(addr.s_addr) >> 24) == 127; }

std::string Dotted(const in_addr& addr) {
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

std::optional<std::string> FirstLine(platform::Host& host, const std::string& pipeline) {
  // A pipeline's exit status is that of its last command, here head, so a grep without a match
  // still counts as success. Empty output is what tells that nothing was found.
  auto run = host.Runner().Run({"sh", "-c", pipeline}, platform::Capture::kStdout);
  if (!run.ok() || run.output.empty()) return std::nullopt;
  std::string name(Trim(run.output));
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

bool IsDottedIPv4(std::string_view text) {
  auto parts = Split(text, '.');
  if (parts.size() != 4) return false;
  for (const auto& part : parts) {
    // The length and digit checks come before std::stoi, which could otherwise throw on empty,
    // non-numeric or huge text. "0" passes, "01" fails on its leading zero and "256" on its range.
    if (part.empty() || part.size() > 3) return false;
    if (part.find_first_not_of("0123456789") != std::string::npos) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    if (std::stoi(part) > 255) return false;
  }
  return true;
}

std::string GetServerEndpoint(platform::Host& host) {
  // A host that supplies https_get replaces the built-in request, but its answer goes through the
  // same address check.
  auto body = host.https_get ? host.https_get(host.echo_url) : HttpsGetWithLimit(host.echo_url);
  if (body && IsDottedIPv4(*body)) return *body;
  return GetLocalIP();
}

std::string GetLocalIP() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "127.0.0.1";
  std::string found;
  for (ifaddrs* entry = list; entry && found.empty(); entry = entry->ifa_next) {
    // An interface entry may carry no address at all, so the pointer is tested before the family
    // is read.
    if (!entry->ifa_addr || !entry->ifa_netmask) continue;
    in_addr v4{};
    if (entry->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
    } else {
      continue;
    }
    if (!IsLoopbackV4(v4)) found = Dotted(v4);
  }
  ::freeifaddrs(list);
  return found.empty() ? "127.0.0.1" : found;
}

std::string GetDefaultInterface(platform::Host& host) {
  if (auto name = FirstLine(host, "ip route | grep default | awk '{print $5}' | head -n1")) {
    return *name;
  }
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
  // Reads the value back from the kernel, since a successful sysctl alone does not prove the
  // setting took. If the file cannot be read, the check is skipped and the setting is still
  // persisted.
  auto check =
      host.Runner().Run({"cat", "/proc/sys/net/ipv4/ip_forward"}, platform::Capture::kStdout);
  if (check.ok()) {
    std::string_view value = Trim(check.output);
    if (value != "1") return Fail(fmt::format("IP forwarding не включился, значение: {}", value));
  }
  // The line is appended only when grep finds no mention of the key, so repeated calls do not pile
  // up copies.
  auto persist = host.Runner().Run({"sh", "-c", kPersistForwarding}, platform::Capture::kNone);
  if (!persist.ok()) return Fail(*persist.error);
  return {};
}

}  // namespace tunlark::database
