#include "server/http_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "fake_runner.h"
#include "server/http_util.h"

namespace tunlark::server {
namespace {

using testing::FakeHost;
using testing::FakeRunner;
using testing::TempDir;

// Serve() on an ephemeral loopback port in a thread of its own.
class RunningServer {
 public:
  explicit RunningServer(const Router& router) {
    std::promise<int> listening;
    auto port = listening.get_future();
    thread_ = std::thread([&] {
      result_ = Serve(router, "127.0.0.1:0", [&](int p, std::function<void()> stop) {
        stop_ = std::move(stop);
        listening.set_value(p);
      });
      if (!stop_) listening.set_value(-1);
    });
    port_ = port.get();
  }
  ~RunningServer() {
    if (stop_) stop_();
    thread_.join();
  }
  int port() const { return port_; }
  const Status& result() const { return result_; }

 private:
  std::thread thread_;
  std::function<void()> stop_;
  Status result_;
  int port_ = -1;
};

// A TCP connection that says nothing, like a browser's spare keep-alive one.
int IdleConnection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` on a new connection and returns what arrives until the
// server closes it or two seconds pass.
std::string Exchange(int port, const std::string& request) {
  int fd = IdleConnection(port);
  if (fd < 0) return "";
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, n);
  ::close(fd);
  return reply;
}

class HttpServer : public ::testing::Test {
 protected:
  HttpServer() : host_(FakeHost(runner_, dir_.path())), app_(host_) {
    app_.config = {"0", "127.0.0.1", "admin", "pw"};
    app_.access.Reset({app_.config.Password, {}});
    SetupRoutes(app_, router_);
  }
  TempDir dir_;
  FakeRunner runner_;
  platform::Host host_;
  App app_;
  Router router_;
};

TEST_F(HttpServer, LoginOverTheWireWithAMultipartBody) {
  RunningServer server(router_);
  ASSERT_GT(server.port(), 0);
  httplib::Client client("127.0.0.1", server.port());
  httplib::MultipartFormDataItems form = {{"username", "admin", "", ""},
                                          {"password", "pw", "", ""}};
  auto login = client.Post("/login", form);
  ASSERT_TRUE(login);
  EXPECT_EQ(303, login->status);
  EXPECT_EQ("/", login->get_header_value("Location"));
  std::string cookie = login->get_header_value("Set-Cookie");
  ASSERT_TRUE(cookie.starts_with("auth=")) << cookie;
  std::string token = cookie.substr(5, 64);

  auto denied = client.Get("/api/servers");
  ASSERT_TRUE(denied);
  EXPECT_EQ(401, denied->status);
  EXPECT_EQ("Unauthorized\n", denied->body);
  EXPECT_EQ("nosniff", denied->get_header_value("X-Content-Type-Options"));

  auto page = client.Get("/favicon.ico", {{"Cookie", "auth=" + token}});
  ASSERT_TRUE(page);
  EXPECT_EQ(200, page->status);
  EXPECT_EQ("text/html; charset=utf-8", page->get_header_value("Content-Type"));

  auto put = client.Put("/login", "", "text/plain");
  ASSERT_TRUE(put);
  EXPECT_EQ(200, put->status);
  EXPECT_EQ("", put->body);
  EXPECT_FALSE(put->has_header("Content-Type"));
}

TEST_F(HttpServer, IdleConnectionsDoNotHoldUpNewRequests) {
  RunningServer server(router_);
  ASSERT_GT(server.port(), 0);
  // More idle connections than any fixed pool of workers would have.
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(IdleConnection(server.port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  httplib::Client client("127.0.0.1", server.port());
  client.set_connection_timeout(2);
  client.set_read_timeout(2);
  auto start = std::chrono::steady_clock::now();
  auto res = client.Get("/login");
  auto took = std::chrono::steady_clock::now() - start;
  for (int fd : idle) {
    if (fd >= 0) ::close(fd);
  }
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(200, res->status);
  EXPECT_LT(took, std::chrono::seconds(1));
}

TEST_F(HttpServer, RequestsWithoutALengthHaveNoBody) {
  RunningServer server(router_);
  ASSERT_GT(server.port(), 0);
  static const struct {
    const char* request;
    const char* status_line;
  } cases[] = {
      {"POST /api/server/create HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\n"},
      {"PUT /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"PATCH /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"POST /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 303 See Other\r\n"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    std::string reply = Exchange(server.port(), c.request);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.request << reply;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.request;
  }
}

TEST_F(HttpServer, UnparsableBodiesReadAsEmpty) {
  RunningServer server(router_);
  ASSERT_GT(server.port(), 0);
  std::string session = "Cookie: auth=" + app_.sessions.Create() + "\r\n";
  static const struct {
    bool with_session;
    const char* content_type;
    const char* status_line;
    const char* body;
  } cases[] = {
      {false, "multipart/form-data", "HTTP/1.1 401 Unauthorized\r\n", "Unauthorized\n"},
      {true, "multipart/form-data", "HTTP/1.1 404 Not Found\r\n", "Server not found\n"},
      {true, "multipart/form-data; boundary=XX", "HTTP/1.1 404 Not Found\r\n",
       "Server not found\n"},
  };
  for (const auto& c : cases) {
    std::string request = fmt::format(
        "POST /api/server/delete HTTP/1.1\r\nHost: x\r\n{}Content-Type: {}\r\n"
        "Content-Length: 5\r\nConnection: close\r\n\r\nid=zz",
        c.with_session ? session : "", c.content_type);
    std::string reply = Exchange(server.port(), request);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.content_type << reply;
    EXPECT_TRUE(reply.ends_with(std::string("\r\n\r\n") + c.body)) << c.content_type << reply;
  }
}

TEST_F(HttpServer, TakenPortIsAnErrorLikeTheListener) {
  RunningServer first(router_);
  ASSERT_GT(first.port(), 0);
  std::string address = fmt::format("127.0.0.1:{}", first.port());
  // Should it bind after all, it stops at once instead of serving.
  auto second = Serve(router_, address, [](int, std::function<void()> stop) { stop(); });
  ASSERT_FALSE(second);
  EXPECT_EQ(fmt::format("listen tcp {}: bind: address already in use", address),
            second.error().message);
}

TEST_F(HttpServer, MalformedAddressesAreErrors) {
  static const struct {
    const char* address;
    const char* message;
  } cases[] = {
      {"127.0.0.1:http8080", "listen tcp: address 127.0.0.1:http8080: invalid port"},
      {"127.0.0.1:70000", "listen tcp: address 127.0.0.1:70000: invalid port"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    auto served = Serve(router_, c.address);
    ASSERT_FALSE(served) << c.address;
    EXPECT_EQ(c.message, served.error().message) << c.address;
  }
}

}  // namespace
}  // namespace tunlark::server
