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
  explicit RunningServer(const Router& router,
                         const ServerLimits& limits = ServerLimits::Defaults()) {
    std::promise<int> listening;
    auto port = listening.get_future();
    thread_ = std::thread([&] {
      result_ = Serve(
          router, "127.0.0.1:0",
          [&](int p, std::function<void()> stop) {
            stop_ = std::move(stop);
            listening.set_value(p);
          },
          limits);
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

// What arrives on `fd` until the server closes it or `seconds` pass.
std::string ReadAll(int fd, int seconds = 2) {
  timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, n);
  return reply;
}

// Sends `request` on a new connection and returns what arrives until the
// server closes it or two seconds pass.
std::string Exchange(int port, const std::string& request) {
  int fd = IdleConnection(port);
  if (fd < 0) return "";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply = ReadAll(fd);
  ::close(fd);
  return reply;
}

// True when the server closes `fd` within `limit`.
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  timeval t{0, static_cast<suseconds_t>(limit.count() * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
  }
  return n == 0;
}

class HttpServer : public ::testing::Test {
 protected:
  HttpServer() : host_(FakeHost(runner_, dir_.path())), app_(host_) {
    app_.config = {"0", "127.0.0.1", "admin", "pw"};
    app_.access.Reset({app_.config.Password, {}});
    app_.SetUsername(app_.config.Username);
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
  // Sessions are bound to the address that logged in: here the loopback one.
  std::string session = "Cookie: auth=" + app_.sessions.Create("127.0.0.1") + "\r\n";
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

// Small limits, so that the time limits show within a test.
ServerLimits Tight() {
  ServerLimits limits = ServerLimits::Defaults();
  limits.workers = 2;
  limits.max_connections = 4;
  limits.header_time = std::chrono::milliseconds(300);
  limits.body_time = std::chrono::milliseconds(300);
  limits.idle_time = std::chrono::milliseconds(500);
  limits.max_body = 1024;
  limits.max_parts = 3;
  limits.max_head = 2048;
  return limits;
}

std::string Multipart(int parts) {
  std::string body;
  for (int i = 0; i < parts; ++i) {
    body += fmt::format("--XX\r\nContent-Disposition: form-data; name=\"f{}\"\r\n\r\nv\r\n", i);
  }
  return body + "--XX--\r\n";
}

TEST_F(HttpServer, StalledHeadsBodiesAndIdleConnectionsAreClosed) {
  RunningServer server(router_, Tight());
  ASSERT_GT(server.port(), 0);
  using std::chrono::milliseconds;
  int silent = IdleConnection(server.port());
  int half_head = IdleConnection(server.port());
  ::send(half_head, "GET /login HTTP/1.1\r\nHo", 23, MSG_NOSIGNAL);
  int half_body = IdleConnection(server.port());
  std::string post = "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nusername=";
  ::send(half_body, post.data(), post.size(), MSG_NOSIGNAL);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedWithin(silent, milliseconds(1500)));
  EXPECT_TRUE(ClosedWithin(half_head, milliseconds(1500)));
  EXPECT_TRUE(ClosedWithin(half_body, milliseconds(1500)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1500));

  // A kept-alive connection gets its idle time after a reply.
  int kept = IdleConnection(server.port());
  std::string get = "GET /login HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(kept, get.data(), get.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(milliseconds(350));
  ::send(kept, get.data(), get.size(), MSG_NOSIGNAL);  // still open after the head time
  std::string replies = ReadAll(kept);
  int answered = 0;
  for (size_t at = 0; (at = replies.find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at) {
    ++answered;
  }
  EXPECT_EQ(2, answered);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3500));
  for (int fd : {silent, half_head, half_body, kept}) ::close(fd);
}

TEST_F(HttpServer, AtTheCapTheLongestIdleConnectionMakesRoom) {
  ServerLimits limits = Tight();
  limits.header_time = std::chrono::seconds(30);
  RunningServer server(router_, limits);
  ASSERT_GT(server.port(), 0);
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(IdleConnection(server.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string reply =
      Exchange(server.port(), "GET /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  // The oldest went; the newer ones are still open.
  EXPECT_TRUE(ClosedWithin(idle[0], std::chrono::milliseconds(200)));
  EXPECT_FALSE(ClosedWithin(idle[1], std::chrono::milliseconds(200)));
  EXPECT_FALSE(ClosedWithin(idle[2], std::chrono::milliseconds(200)));
  EXPECT_FALSE(ClosedWithin(idle[3], std::chrono::milliseconds(200)));
  for (int fd : idle) ::close(fd);
}

TEST_F(HttpServer, GuardedBodiesWithoutASessionAreRefusedOnTheirHeaders) {
  RunningServer server(router_, Tight());
  ASSERT_GT(server.port(), 0);
  static const struct {
    const char* path;
    const char* status_line;
  } cases[] = {
      {"/api/server/create", "HTTP/1.1 401 Unauthorized\r\n"},
      {"/", "HTTP/1.1 303 See Other\r\n"},
  };
  for (const auto& c : cases) {
    // A gigabyte announced, and not a byte of it sent; no 100 Continue either.
    std::string reply =
        Exchange(server.port(), fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: "
                                            "1000000000\r\nExpect: 100-continue\r\n\r\n",
                                            c.path));
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.path << reply;
    EXPECT_NE(std::string::npos, reply.find("\r\nConnection: close\r\n")) << reply;
  }
  // A refused body that has already arrived is dropped and the connection kept.
  int fd = IdleConnection(server.port());
  std::string two =
      "POST /api/server/delete HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nid=zz"
      "GET /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ::send(fd, two.data(), two.size(), MSG_NOSIGNAL);
  std::string replies = ReadAll(fd);
  ::close(fd);
  EXPECT_TRUE(replies.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << replies;
  EXPECT_NE(std::string::npos, replies.find("Unauthorized\nHTTP/1.1 200 OK\r\n")) << replies;
}

TEST_F(HttpServer, BodiesAndPartsBeyondTheCapsGet413) {
  RunningServer server(router_, Tight());
  ASSERT_GT(server.port(), 0);
  std::string session = "Cookie: auth=" + app_.sessions.Create("127.0.0.1") + "\r\n";
  const std::string multipart = "Content-Type: multipart/form-data; boundary=XX\r\n";
  std::string big(1025, 'x');
  std::string chunked = fmt::format("401\r\n{}\r\n0\r\n\r\n", big);
  static const char* kTooLarge =
      "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 25\r\n";
  const struct {
    const char* path;
    std::string head;
    std::string body;
    const char* status_line;
  } cases[] = {
      {"/api/server/delete", session + fmt::format("Content-Length: {}\r\n", big.size()), big,
       kTooLarge},
      {"/login", "Content-Length: 1025\r\n", big, kTooLarge},
      {"/api/server/delete", session + "Transfer-Encoding: chunked\r\n", chunked, kTooLarge},
      {"/login", "Transfer-Encoding: chunked\r\n", chunked, kTooLarge},
      {"/api/server/delete",
       session + multipart + fmt::format("Content-Length: {}\r\n", Multipart(4).size()),
       Multipart(4), kTooLarge},
      {"/login", multipart + fmt::format("Content-Length: {}\r\n", Multipart(4).size()),
       Multipart(4), kTooLarge},
      {"/api/server/delete",
       session + multipart + fmt::format("Content-Length: {}\r\n", Multipart(3).size()),
       Multipart(3), "HTTP/1.1 404 Not Found\r\n"},
  };
  for (const auto& c : cases) {
    std::string reply =
        Exchange(server.port(),
                 fmt::format("POST {} HTTP/1.1\r\nHost: x\r\n{}\r\n{}", c.path, c.head, c.body));
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.path << " " << c.head << reply;
    if (c.status_line == kTooLarge) {
      EXPECT_TRUE(reply.ends_with("\r\n\r\nRequest Entity Too Large\n")) << reply;
    }
  }
}

TEST_F(HttpServer, AmbiguousFramingIsABadRequest) {
  RunningServer server(router_, Tight());
  ASSERT_GT(server.port(), 0);
  for (const char* framing : {"Content-Length: 5\r\nContent-Length: 6\r\n",
                              "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
                              "Transfer-Encoding: gzip\r\n", "Content-Length: +5\r\n"}) {
    std::string reply = Exchange(
        server.port(), fmt::format("POST /login HTTP/1.1\r\nHost: x\r\n{}\r\nid=zz", framing));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n"))
        << framing << reply;
  }
}

TEST_F(HttpServer, EveryReplyKindForbidsFramingAndSniffing) {
  RunningServer server(router_, Tight());
  ASSERT_GT(server.port(), 0);
  std::string session = "Cookie: auth=" + app_.sessions.Create("127.0.0.1") + "\r\n";
  const std::string requests[] = {
      "GET /login HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /api/servers HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /api/servers HTTP/1.1\r\nHost: x\r\n" + session + "\r\n",
      "GET /api/server/create HTTP/1.1\r\nHost: x\r\n" + session + "\r\n",
      "POST /api/server/create HTTP/1.1\r\nHost: x:1\r\nOrigin: http://x:2\r\n" + session + "\r\n",
      "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n",
      "garbage\r\n\r\n",
      "GET /login HTTP/1.1\r\nX: " + std::string(3000, 'y') + "\r\n\r\n",
  };
  for (const auto& request : requests) {
    std::string reply = Exchange(server.port(), request);
    std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
    EXPECT_NE(std::string::npos, head.find("\r\nX-Frame-Options: DENY\r\n")) << request << head;
    EXPECT_NE(std::string::npos,
              head.find("\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"))
        << request << head;
    EXPECT_NE(std::string::npos, head.find("\r\nX-Content-Type-Options: nosniff\r\n"))
        << request << head;
  }
}

TEST_F(HttpServer, AdmittedBodiesGetAContinueAndPipelinedRequestsTheirReplies) {
  RunningServer server(router_, Tight());
  ASSERT_GT(server.port(), 0);
  int fd = IdleConnection(server.port());
  std::string head =
      "POST /login HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 26\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  char buffer[64] = {};
  timeval t{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, 0);
  EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", std::string(buffer, n > 0 ? n : 0));
  std::string rest =
      "username=admin&password=pw"
      "GET /login?error=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
  std::string replies = ReadAll(fd);
  ::close(fd);
  EXPECT_TRUE(replies.starts_with("HTTP/1.1 303 See Other\r\n")) << replies;
  EXPECT_NE(std::string::npos, replies.find("\r\nLocation: /\r\n")) << replies;
  EXPECT_NE(std::string::npos, replies.find("HTTP/1.1 200 OK\r\n")) << replies;
}

TEST_F(HttpServer, ARouteMayTakeLargerBodiesThanTheGeneralCap) {
  Router router;
  auto size = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.body.size()), "text/plain");
  };
  router.Add("/big", size, {}, 4096);
  router.Add("/small", size);
  RunningServer server(router, Tight());
  ASSERT_GT(server.port(), 0);
  std::string body(3000, 'x');
  for (const char* path : {"/big", "/small"}) {
    std::string reply =
        Exchange(server.port(), fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n"
                                            "Connection: close\r\n\r\n{}",
                                            path, body.size(), body));
    if (std::string(path) == "/big") {
      EXPECT_TRUE(reply.ends_with("\r\n\r\n3000")) << reply;
    } else {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply;
    }
  }
}

}  // namespace
}  // namespace tunlark::server
