#include "platform/https.h"

#include <httplib.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace tunlark::platform {
namespace {

// The whole request, name lookup included, gets this long.
constexpr std::chrono::seconds kTimeLimit{3};
// The answers asked for are short lines (an address is at most 15
// characters); anything much longer is not one.
constexpr size_t kMaxBody = 64;

// "https://host[:port]/path" as the base the client takes and the path.
std::pair<std::string, std::string> SplitUrl(const std::string& url) {
  auto scheme_end = url.find("://");
  size_t host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  auto path_start = url.find('/', host_start);
  if (path_start == std::string::npos) return {url, "/"};
  return {url.substr(0, path_start), url.substr(path_start)};
}

std::optional<std::string> Fetch(const std::string& url) {
  auto [base, path] = SplitUrl(url);
  httplib::Client client(base);
  if (!client.is_valid()) return std::nullopt;
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(kTimeLimit);
  client.set_read_timeout(kTimeLimit);
  client.set_write_timeout(kTimeLimit);
  std::string body;
  auto result = client.Get(path, [&body](const char* data, size_t length) {
    body.append(data, length);
    return body.size() <= kMaxBody;
  });
  if (!result) return std::nullopt;
  return body;
}

}  // namespace

Result<int> SendHttpPost(const HttpPost& request) {
  if (!request.url.starts_with("https://") && !request.url.starts_with("http://")) {
    return Fail("unsupported address");
  }
  auto [base, path] = SplitUrl(request.url);
  httplib::Client client(base);
  if (!client.is_valid()) return Fail("invalid address");
  client.enable_server_certificate_verification(true);
  if (!request.ca_file.empty()) client.set_ca_cert_path(request.ca_file);
  client.set_connection_timeout(request.time_limit);
  client.set_read_timeout(request.time_limit);
  client.set_write_timeout(request.time_limit);
  httplib::Headers headers;
  for (const auto& [name, value] : request.headers) headers.emplace(name, value);
  auto result = client.Post(path, headers, request.body, request.content_type);
  if (!result) return Fail(httplib::to_string(result.error()));
  return result->status;
}

// The library's limits do not cover the name lookup, so the request runs on
// a thread of its own and is abandoned when it takes too long.
std::optional<std::string> HttpsGetShort(const std::string& url) {
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = promise->get_future();
  std::thread([promise, url] {
    try {
      promise->set_value(Fetch(url));
    } catch (...) {
      promise->set_value(std::nullopt);
    }
  }).detach();
  if (future.wait_for(kTimeLimit + std::chrono::seconds(1)) != std::future_status::ready) {
    return std::nullopt;
  }
  return future.get();
}

}  // namespace tunlark::platform
