/*
 * Runs Serve() on loopback and talks to it over TCP, mostly with requests written out byte by
 * byte, so that framing, time limits and connection caps show as a client meets them. The fixture
 * builds an App on a fake host and fills a Router; RunningServer serves a router from its own
 * thread and stops it when the test's scope ends. Small socket helpers collect replies or tell
 * whether a connection is still held. Tests of limits mostly start from Tight() and adjust it so
 * that the limit under test acts first. Most sessions are created directly in app_.sessions,
 * without a login.
 */
#include "server/http_server.h"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "database/guard.h"
#include "fake_runner.h"
#include "server/http_util.h"
#include "server/i18n.h"
#include "server/pages.h"

namespace tunlark::server {
namespace {

using testing::FakeHost;
using testing::FakeRunner;
using testing::TempDir;

// Serve() on an ephemeral loopback port in a thread of its own.
class RunningServer {
 public:
  // Returns once the server listens or has failed to, so port() is settled from then on. The
  // router is used by reference from the other thread and has to outlive this object.
  explicit RunningServer(const Router& router, const HttpLimits& limits = HttpLimits::Defaults()) {
    std::promise<int> listening;
    auto port = listening.get_future();
    thread_ = std::thread([&] {
      result_ = Serve(
          platform::SystemClock(), router, "127.0.0.1:0",
          [&](int p, std::function<void()> stop) {
            // Stored before the promise is fulfilled: the constructor wakes on the promise, and
            // from then on the destructor's thread may read stop_ without a lock.
            stop_ = std::move(stop);
            listening.set_value(p);
          },
          limits);
      // An empty stop_ means that Serve() returned without ever listening. The promise still has
      // to be fulfilled, or the constructor would wait forever; the -1 then fails the ASSERT_GT on
      // the port with which the tests begin.
      if (!stop_) listening.set_value(-1);
    });
    port_ = port.get();
  }
  ~RunningServer() {
    // The stop has to come before the join, which waits for Serve() to return. After a failed
    // start there is nothing to stop and the thread ends by itself.
    if (stop_) stop_();
    thread_.join();
  }
  int port() const { return port_; }
  const Status& result() const { return result_; }

 private:
  // Started in the constructor's body and not in its initialiser list, because the thread writes
  // to members declared below this one, which must exist by then.
  std::thread thread_;
  std::function<void()> stop_;
  Status result_;
  int port_ = -1;
};

// A TCP connection that says nothing, like a browser's spare keep-alive one,
// from the loopback address 127.0.0.`from`. A connection that cannot be made
// fails the test, so that no check below passes for want of one.
int IdleConnection(int port, int from = 1) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return -1;
  }
  if (from != 1) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<uint32_t>(from));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      // The message reads errno before close() runs, since close() may change it.
      ADD_FAILURE() << "bind 127.0.0." << from << ": " << std::strerror(errno);
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
    ::close(fd);
    return -1;
  }
  // The descriptor now belongs to the caller, who has to close it.
  return fd;
}

// What arrives on `fd` until the server closes it or `seconds` pass.
std::string ReadAll(int fd, int seconds = 2) {
  // The kernel applies this limit to each recv() anew, so a server that keeps sending can stretch
  // the whole read beyond `seconds`.
  timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, n);
  // A close, a timeout and an error all end the loop and return what came before them. A caller
  // that has to know which it was uses ClosedWithin or HeldFor.
  return reply;
}

// Sends `request` on a new connection and returns what arrives until the
// server closes it or two seconds pass.
std::string Exchange(int port, const std::string& request) {
  int fd = IdleConnection(port);
  // IdleConnection has already recorded the failure; the empty reply makes the caller's checks
  // fail too, without a send on a bad descriptor.
  if (fd < 0) return "";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // On a connection that the server keeps open this waits out the limit, which is why requests
  // whose time is measured ask for "Connection: close".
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
  // Bytes sent ahead of the close, such as an error reply, are read and thrown away, because the
  // end of the stream shows only behind them.
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
  }
  // Zero is an orderly end of the stream. A timeout or a reset gives -1 and counts as not closed.
  return n == 0;
}

// True when `fd` is a connection that the server neither closed nor wrote
// to within `limit`: one the server still holds.
bool HeldFor(int fd, std::chrono::milliseconds limit) {
  // poll() skips negative descriptors and would report a timeout for one, so without this check a
  // connection that was never made would pass as held.
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  // Data, a close and an error all make poll() return 1; just a quiet open connection gives 0. A
  // limit of 0 looks at the present state without waiting.
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 0;
}

// GoogleTest builds a new fixture for each test, so the sessions and clients that one test puts
// into app_ do not reach the next.
class HttpServer : public ::testing::Test {
 protected:
  HttpServer() : host_(FakeHost(runner_, dir_.path())), app_(host_) {
    // Only the credentials matter to the requests below: where a test listens is decided by the
    // address that RunningServer hands to Serve().
    app_.config = {"0", "127.0.0.1", "admin", "pw"};
    app_.access.Reset({app_.config.Password, {}});
    app_.SetUsername(app_.config.Username);
    SetupRoutes(app_, router_);
  }
  // The order of these members matters: host_ is made from runner_ and dir_, and app_ from host_,
  // and members are built in the order of their declaration.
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
  // The result is false when no reply came at all. ASSERT ends the test there, because the lines
  // below dereference it.
  ASSERT_TRUE(login);
  EXPECT_EQ(303, login->status);
  EXPECT_EQ("/", login->get_header_value("Location"));
  std::string cookie = login->get_header_value("Set-Cookie");
  ASSERT_TRUE(cookie.starts_with("auth=")) << cookie;
  // Skips the five characters of "auth=" and takes the 64 of the token, leaving the cookie's
  // attributes behind.
  std::string token = cookie.substr(5, 64);

  // The client keeps no cookies of its own, so this request goes out without a session although
  // the login succeeded.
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
  // get_header_value() gives an empty string for a missing header as well, so absence has to be
  // asked for separately.
  EXPECT_FALSE(put->has_header("Content-Type"));
}

TEST_F(HttpServer, IdleConnectionsDoNotHoldUpNewRequests) {
  RunningServer server(router_);
  ASSERT_GT(server.port(), 0);
  // More idle connections than any fixed pool of workers would have.
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(IdleConnection(server.port()));
  // Gives the server time to accept all 64, so that the timed request really arrives behind them.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  httplib::Client client("127.0.0.1", server.port());
  // The timeouts are longer than the one second allowed below: a held-up request ends as a failed
  // check and does not hang the test.
  client.set_connection_timeout(2);
  client.set_read_timeout(2);
  auto start = std::chrono::steady_clock::now();
  auto res = client.Get("/login");
  auto took = std::chrono::steady_clock::now() - start;
  // The request was answered while the server still held every idle one.
  EXPECT_EQ(64, std::count_if(idle.begin(), idle.end(),
                              [](int fd) { return HeldFor(fd, std::chrono::milliseconds(0)); }));
  // Closed before the ASSERT below, which would leave the test early and the descriptors open.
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
    // A server that waited for a body nobody announced would take longer than this; Exchange gives
    // up after two seconds, so the bound can tell the two apart.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.request;
  }
}

TEST_F(HttpServer, UnparsableBodiesReadAsEmpty) {
  RunningServer server(router_);
  ASSERT_GT(server.port(), 0);
  // Sessions are bound to the address that logged in: here the loopback one.
  std::string session =
      "Cookie: auth=" + app_.sessions.Create("127.0.0.1", app_.host.Clock().Wall()) + "\r\n";
  // Without a session the 401 comes whatever the body holds. With one, the handler runs although
  // the body cannot be split into parts, the first time for want of a boundary and the second
  // because no delimiter occurs in it, and it answers that there is no such server.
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
    // Matching from the blank line to the end pins the whole body, not just its last words.
    EXPECT_TRUE(reply.ends_with(std::string("\r\n\r\n") + c.body)) << c.content_type << reply;
  }
}

TEST_F(HttpServer, TakenPortIsAnErrorLikeTheListener) {
  RunningServer first(router_);
  ASSERT_GT(first.port(), 0);
  std::string address = fmt::format("127.0.0.1:{}", first.port());
  // Should it bind after all, it stops at once instead of serving.
  auto second = Serve(platform::SystemClock(), router_, address,
                      [](int, std::function<void()> stop) { stop(); });
  ASSERT_FALSE(second);
  EXPECT_EQ(fmt::format("listen tcp {}: bind: address already in use", address),
            second.error().message);
}

TEST_F(HttpServer, MalformedAddressesAreErrors) {
  static const struct {
    // 70000 is out of range because ports end at 65535. The messages repeat the address as it was
    // given.
    const char* address;
    const char* message;
  } cases[] = {
      {"127.0.0.1:http8080", "listen tcp: address 127.0.0.1:http8080: invalid port"},
      {"127.0.0.1:70000", "listen tcp: address 127.0.0.1:70000: invalid port"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    // Runs on the test's own thread and passes no callback, so a bad address has to be refused at
    // once: nothing here could stop a server that did start.
    auto served = Serve(platform::SystemClock(), router_, c.address);
    ASSERT_FALSE(served) << c.address;
    EXPECT_EQ(c.message, served.error().message) << c.address;
  }
}

// Small limits, so that the time limits show within a test.
HttpLimits Tight() {
  // Limits not set below keep their defaults, among them the share of one address and the budget
  // for bodies without a session.
  HttpLimits limits = HttpLimits::Defaults();
  limits.workers = 2;
  limits.max_connections = 4;
  limits.header_time = std::chrono::milliseconds(300);
  limits.body_time = std::chrono::milliseconds(300);
  // Longer than header_time on purpose: a second request sent 350 ms after the first is past the
  // 300 ms for a head but within the 500 ms of idling.
  limits.idle_time = std::chrono::milliseconds(500);
  limits.max_body = 1024;
  limits.max_parts = 3;
  limits.max_head = 2048;
  return limits;
}

// Each part takes 54 bytes while its number has one digit, and the closing delimiter 8. Four parts
// make 224 bytes, far below max_body, so they can fail on max_parts alone.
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
  // Three connections stall at three stages: before the first byte, inside a header name, and with
  // 9 of 100 announced body bytes sent.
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
  // The second request does not ask for a close, so the read ends when the idle time runs out and
  // the server hangs up.
  std::string replies = ReadAll(kept);
  int answered = 0;
  // Moving on by one after each match keeps find() from returning the same reply again.
  for (size_t at = 0; (at = replies.find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at) {
    ++answered;
  }
  EXPECT_EQ(2, answered);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3500));
  for (int fd : {silent, half_head, half_body, kept}) ::close(fd);
}

TEST_F(HttpServer, AtTheCapTheLongestIdleConnectionMakesRoom) {
  HttpLimits limits = Tight();
  // Long enough that no silent connection runs out of time during the test, which leaves the cap
  // as the reason for a close.
  limits.header_time = std::chrono::seconds(30);
  RunningServer server(router_, limits);
  ASSERT_GT(server.port(), 0);
  std::vector<int> idle;
  // Four connections fill max_connections exactly, so the request after them is the fifth and
  // needs a place.
  for (int i = 0; i < 4; ++i) {
    idle.push_back(IdleConnection(server.port()));
    // Spaces out the arrivals, so that idle[0] is clearly the oldest.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string reply =
      Exchange(server.port(), "GET /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  // The oldest went; the newer ones are still open.
  EXPECT_TRUE(ClosedWithin(idle[0], std::chrono::milliseconds(200)));
  EXPECT_TRUE(HeldFor(idle[1], std::chrono::milliseconds(200)));
  EXPECT_TRUE(HeldFor(idle[2], std::chrono::milliseconds(200)));
  EXPECT_TRUE(HeldFor(idle[3], std::chrono::milliseconds(200)));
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
    // Since the reply starts with the final status, no 100 Continue went before it.
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.path << reply;
    // The body is still to come as far as the server knows, and on a kept connection its bytes
    // would be read as the next request.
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
  // The second reply follows directly on the first one's body. Had the five bytes of "id=zz"
  // stayed in the stream, the next request line would have begun with them.
  EXPECT_NE(std::string::npos, replies.find("Unauthorized\nHTTP/1.1 200 OK\r\n")) << replies;
}

TEST_F(HttpServer, BodiesAndPartsBeyondTheCapsGet413) {
  RunningServer server(router_, Tight());
  ASSERT_GT(server.port(), 0);
  std::string session =
      "Cookie: auth=" + app_.sessions.Create("127.0.0.1", app_.host.Clock().Wall()) + "\r\n";
  const std::string multipart = "Content-Type: multipart/form-data; boundary=XX\r\n";
  // One byte more than the 1024 that Tight() allows.
  std::string big(1025, 'x');
  // 401 is hexadecimal for 1025 (4 * 256 + 1). A chunked body announces no total in its head, so
  // the cap has to act while the chunks are read.
  std::string chunked = fmt::format("401\r\n{}\r\n0\r\n\r\n", big);
  static const char* kTooLarge =
      "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 25\r\n";
  const struct {
    const char* path;
    // Every entry ends its last header with a line break, so the one that the format string adds
    // below makes the blank line before the body.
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
    // Compares pointers, not text. That works because the rows hold kTooLarge itself; a row with
    // an equal literal of its own could skip the check of the body.
    if (c.status_line == kTooLarge) {
      EXPECT_TRUE(reply.ends_with("\r\n\r\nRequest Entity Too Large\n")) << reply;
    }
  }
}

TEST_F(HttpServer, AmbiguousFramingIsABadRequest) {
  RunningServer server(router_, Tight());
  ASSERT_GT(server.port(), 0);
  // Two lengths that disagree, a length beside chunks, a coding that does not end in chunked, and
  // a length with a sign: none says clearly where the body ends. The next request could not be
  // found either, hence the close that the check expects.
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
  std::string session =
      "Cookie: auth=" + app_.sessions.Create("127.0.0.1", app_.host.Clock().Wall()) + "\r\n";
  // The requests cover pages, the API with and without a session, a foreign Origin, a body
  // announced above max_body, a line that is no request, and a head of over 3000 bytes against a
  // max_head of 2048. The last ones are turned down before a handler could set headers.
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
    // No request here asks for a close, so a kept connection is read until the server's idle time
    // ends; the 500 ms of Tight() keep that short.
    std::string reply = Exchange(server.port(), request);
    // Keeps the line break of the last header, so that a search with a break on both sides finds
    // that one too. Without a blank line npos + 2 wraps round to 1, and the nearly empty head
    // fails the checks.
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
  // The head goes out alone, as from a client that waits for leave to send its 26 bytes.
  std::string head =
      "POST /login HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 26\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  char buffer[64] = {};
  timeval t{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, 0);
  // A timeout gives -1, which as a length would become huge; it is turned into 0 and fails the
  // comparison instead.
  EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", std::string(buffer, n > 0 ? n : 0));
  // Body and next request leave in one send, so the server has to take exactly 26 bytes as the
  // body and keep the rest for the following request.
  std::string rest =
      "username=admin&password=pw"
      "GET /login?error=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
  std::string replies = ReadAll(fd);
  ::close(fd);
  EXPECT_TRUE(replies.starts_with("HTTP/1.1 303 See Other\r\n")) << replies;
  // A 303 alone would prove little, because a POST /login without any body gets one as well.
  EXPECT_NE(std::string::npos, replies.find("\r\nLocation: /\r\n")) << replies;
  EXPECT_NE(std::string::npos, replies.find("HTTP/1.1 200 OK\r\n")) << replies;
}

TEST_F(HttpServer, ARouteMayTakeLargerBodiesThanTheGeneralCap) {
  Router router;
  auto size = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.body.size()), "text/plain");
  };
  // The last argument is this route's own body cap. The 3000 bytes sent below lie between the
  // general 1024 and these 4096, so the two routes must differ.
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
      // The handler answers with the size it was given, so this shows that the body arrived whole.
      EXPECT_TRUE(reply.ends_with("\r\n\r\n3000")) << reply;
    } else {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply;
    }
  }
}

std::string Gunzip(std::string_view in) {
  z_stream stream{};
  // 15 is the largest window, and adding 16 makes zlib accept the gzip format alone.
  inflateInit2(&stream, 16 + 15);
  std::string out;
  char buffer[65536];
  // zlib's input pointer is not const, but inflate() just reads through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&stream);
  // The loop also stops on damaged or cut-off input, where no further progress is possible. The
  // marker then stands in for the text and fails the caller's comparison.
  return rc == Z_STREAM_END ? out : "(not gzip)";
}

std::string Unbrotli(std::string_view in) {
  // The one-shot decoder needs room for the whole output in advance. `size` goes in as that room
  // and comes back as the decoded length; output above 16 MiB would count as a failure.
  size_t size = 16 << 20;
  std::string out(size, '\0');
  if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    return "(not brotli)";
  }
  out.resize(size);
  return out;
}

// The head and the body of one reply (Connection: close).
std::pair<std::string, std::string> Split(const std::string& reply) {
  size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return {reply, ""};
  // The head keeps the line break of its last header, which HeaderOf needs to find where that
  // value ends; the body starts after all four characters.
  return {reply.substr(0, end + 2), reply.substr(end + 4)};
}

std::string HeaderOf(const std::string& head, const std::string& name) {
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // Steps over the leading line break, the name, the colon and the space: for "Vary" that is 8
  // characters. The name has to match in case, and a missing header and an empty one look alike to
  // the caller.
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

TEST_F(HttpServer, CompressedRepliesDecodeToThePlainBodyAndVaryOnTheEncoding) {
  {
    // The braces end the guard before the server starts and its handlers need the database.
    database::DatabaseGuard db(app_.database);
    for (int i = 0; i < 300; ++i) {
      database::Client client;
      client.ID = fmt::format("client-{}", i);
      client.Name = fmt::format("name {}", i);
      client.ServerID = "s";
      db->Clients.push_back(client);
    }
  }
  // A copy takes the extra routes. Their handlers refer to `large` and `small`, which are declared
  // before the server and so are still there until its thread has been joined.
  Router router = router_;
  const std::string large(100000, 'z');
  const std::string small = "small text";
  router.Add("/large", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(large, "text/plain");
  });
  router.Add("/small", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(small, "text/plain");
  });
  RunningServer server(router);
  ASSERT_GT(server.port(), 0);
  std::string session =
      "Cookie: auth=" + app_.sessions.Create("127.0.0.1", app_.host.Clock().Wall()) + "\r\n";
  const std::string plain_list =
      Split(Exchange(server.port(),
                     "GET /api/clients HTTP/1.1\r\nConnection: close\r\n" + session + "\r\n"))
          .second;
  // Makes sure that the 300 clients were really listed: a short error text would be no test of
  // compression.
  ASSERT_GT(plain_list.size(), 30000u);
  const std::string login(EmbeddedPages().at("templates/login.html"));
  const std::string english_login =
      LocalizedPage("templates/login.html", Language::kEnglish, false)->plain();
  // Where a client accepts both gzip and br, br is expected.
  static const struct {
    const char* accept;
    const char* encoding;
  } encodings[] = {{"", ""}, {"gzip, deflate", "gzip"}, {"gzip, deflate, br", "br"}};
  constexpr const char* kPageVary = "Accept-Encoding, Cookie, Accept-Language";
  const struct {
    std::string path;
    const std::string& plain;
    // The short text goes out as it is even to a client that accepts compression, yet it still
    // carries Vary: the header tells caches what the choice depends on.
    bool compressed;  // when accepted
    const char* headers = "";
    const char* vary = "Accept-Encoding";
  } replies[] = {
      {"/api/clients", plain_list, true},
      {"/login", login, true, "", kPageVary},
      {"/login", english_login, true, "Accept-Language: en\r\n", kPageVary},
      {"/large", large, true},
      {"/small", small, false},
  };
  for (const auto& r : replies) {
    for (const auto& e : encodings) {
      for (int round = 0; round < 2; ++round) {  // made once, then the same bytes
        std::string request =
            "GET " + r.path + " HTTP/1.1\r\nConnection: close\r\n" + session + r.headers;
        if (*e.accept) request += std::string("Accept-Encoding: ") + e.accept + "\r\n";
        auto [head, body] = Split(Exchange(server.port(), request + "\r\n"));
        const std::string label = r.path + " " + r.headers + e.accept;
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << label << head;
        EXPECT_EQ(r.vary, HeaderOf(head, "Vary")) << label;
        const std::string encoding = r.compressed ? e.encoding : "";
        EXPECT_EQ(encoding, HeaderOf(head, "Content-Encoding")) << label;
        EXPECT_EQ(std::to_string(body.size()), HeaderOf(head, "Content-Length")) << label;
        std::string decoded = encoding == "gzip" ? Gunzip(body)
                              : encoding == "br" ? Unbrotli(body)
                                                 : body;
        // Compared as a bool, so that a failure does not print bodies of up to 100000 characters.
        EXPECT_TRUE(decoded == r.plain) << label;
        if (!encoding.empty()) {
          EXPECT_LT(body.size(), r.plain.size() / 2) << label;
        }
      }
    }
  }
  // A HEAD tells the length of what a GET would send.
  auto [head, body] =
      Split(Exchange(server.port(), "HEAD /api/clients HTTP/1.1\r\nConnection: close\r\n" +
                                        session + "Accept-Encoding: gzip\r\n\r\n"));
  EXPECT_EQ("gzip", HeaderOf(head, "Content-Encoding"));
  // Ties the test to compression level 6: a server that used another level could send a different
  // length although the content were right.
  EXPECT_EQ(std::to_string(Gzip(plain_list, 6).size()), HeaderOf(head, "Content-Length"));
  EXPECT_EQ("", body);
}

TEST_F(HttpServer, SeveralRangesGetTheWholeReplyAndOneRangeItsPart) {
  RunningServer server(router_);
  ASSERT_GT(server.port(), 0);
  const std::string login(EmbeddedPages().at("templates/login.html"));
  std::string many = "bytes=0-";
  // Together with the first one this makes a thousand ranges, each asking for the whole page.
  for (int i = 1; i < 1000; ++i) many += ",0-";
  static const struct {
    const char* range;
    const char* status_line;
    // Just the start of the header; the total length after the slash is left out because it
    // changes with the page.
    const char* content_range;
  } cases[] = {
      {"bytes=0-9", "HTTP/1.1 200 OK\r\n", "bytes 0-9/"},
      {"bytes=0-1,3-4", "HTTP/1.1 200 OK\r\n", ""},
      {"", "HTTP/1.1 200 OK\r\n", ""},  // the thousand ranges
      {"bytes=x", "HTTP/1.1 416 Range Not Satisfiable\r\n", ""},
  };
  for (const auto& c : cases) {
    const std::string range = *c.range ? c.range : many;
    auto [head, body] = Split(Exchange(
        server.port(), "GET /login HTTP/1.1\r\nConnection: close\r\nRange: " + range + "\r\n\r\n"));
    EXPECT_TRUE(head.starts_with(c.status_line)) << c.range << head;
    EXPECT_TRUE(HeaderOf(head, "Content-Range").starts_with(c.content_range)) << c.range << head;
    // An empty prefix matches any header, so for these rows it is the comparison with the full
    // page that shows the ranges were ignored.
    if (std::string(c.content_range).empty() && head.starts_with("HTTP/1.1 200")) {
      EXPECT_TRUE(body == login) << c.range;
    }
  }
}

// A reader that keeps taking a little still loses a reply that it has not
// taken within the reply's time, counted from its start.
TEST_F(HttpServer, ASlowReaderLosesTheReplyAtItsTimeFromTheStart) {
  Router router;
  // Larger than what the kernel buffers of a loopback connection take.
  const std::string big(12 * 1024 * 1024, 'b');
  router.Add("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  HttpLimits limits = Tight();
  limits.body_time = std::chrono::milliseconds(100);  // for each MiB: 1.2 s
  RunningServer server(router, limits);
  ASSERT_GT(server.port(), 0);
  // Opened by hand and not with IdleConnection, because the small receive buffer should be in
  // place before the connection is made.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small_buffer = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  std::string get = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
  // Wakes the loop at least every 100 ms, so that it looks at its own four-second limit even when
  // nothing arrives.
  timeval t{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  auto start = std::chrono::steady_clock::now();
  size_t received = 0;
  bool closed = false;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(4)) {
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // EAGAIN and EWOULDBLOCK just mean that this recv() timed out. Any other error, such as a
    // reset, counts as the server having dropped the connection.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      closed = true;
      break;
    }
    if (n > 0) received += static_cast<size_t>(n);
    // With 4096 bytes at most per round, 12 MiB take 3072 rounds and so over 30 seconds, far more
    // than the 1.2 the reply is given.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, big.size());
  // The lower bound shows that the reply got nearly its full 1.2 seconds. The upper one leaves
  // time to drain what the kernel had already buffered.
  EXPECT_GT(took, std::chrono::milliseconds(1100));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

TEST_F(HttpServer, RoutesWithoutASessionTakeSmallBodies) {
  RunningServer server(router_);
  ASSERT_GT(server.port(), 0);
  std::string session =
      "Cookie: auth=" + app_.sessions.Create("127.0.0.1", app_.host.Clock().Wall()) + "\r\n";
  static const struct {
    const char* path;
    bool with_session;
    // For /login 4096 bytes still pass and 4097 do not. The 5000 bytes with a session get through
    // to the handler, which answers 404.
    size_t size;
    const char* status_line;
  } cases[] = {
      {"/login", false, 4097, "HTTP/1.1 413 "},
      {"/login", false, 4096, "HTTP/1.1 303 "},
      {"/login/code", false, 4097, "HTTP/1.1 413 "},
      {"/share/abc", false, 4097, "HTTP/1.1 413 "},
      {"/logout", false, 4097, "HTTP/1.1 413 "},
      {"/api/server/delete", true, 5000, "HTTP/1.1 404 "},
  };
  for (const auto& c : cases) {
    // The two characters of "x=" count towards the size, which therefore has to be at least 2.
    std::string body = "x=" + std::string(c.size - 2, 'x');
    std::string reply = Exchange(
        server.port(),
        fmt::format("POST {} HTTP/1.1\r\nHost: x\r\n{}Content-Length: {}\r\nConnection: close\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\n\r\n{}",
                    c.path, c.with_session ? session : "", body.size(), body));
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.path << " " << c.size << reply;
  }
}

TEST_F(HttpServer, BodiesWithoutASessionShareOneBudget) {
  HttpLimits limits = Tight();
  // Room enough that the cap closes none of the waiting connections, just as five seconds of
  // body_time keep them from running out.
  limits.max_connections = 16;
  limits.body_time = std::chrono::seconds(5);
  // Exactly three announced bodies of 1000 bytes.
  limits.open_body_budget = 3000;
  RunningServer server(router_, limits);
  ASSERT_GT(server.port(), 0);
  const std::string head =
      "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\n";
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(IdleConnection(server.port()));
    ::send(held.back(), head.data(), head.size(), MSG_NOSIGNAL);
  }
  // Lets the server read all three heads first. They use up the budget by their announced lengths,
  // since not one byte of a body has been sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int fd : held) EXPECT_TRUE(HeldFor(fd, std::chrono::milliseconds(0)));
  // The budget is spent: the next body is refused before it is sent.
  std::string refused = Exchange(server.port(), head);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n"))
      << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\nService Unavailable\n")) << refused;
  // A body that a session vouches for does not count.
  std::string session =
      "Cookie: auth=" + app_.sessions.Create("127.0.0.1", app_.host.Clock().Wall()) + "\r\n";
  std::string own =
      Exchange(server.port(), "POST /api/server/delete HTTP/1.1\r\nHost: x\r\n" + session +
                                  "Content-Length: 5\r\nConnection: close\r\n"
                                  "Content-Type: application/x-www-form-urlencoded\r\n\r\nid=zz");
  EXPECT_TRUE(own.starts_with("HTTP/1.1 404 ")) << own;
  // A body that ends gives its share back.
  std::string rest = "username=admin&password=pw" + std::string(1000 - 26, ' ');
  ::send(held[0], rest.data(), rest.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(ReadAll(held[0], 1).starts_with("HTTP/1.1 303 See Other\r\n"));
  // Fits because the 1000 bytes of held[0] are free again while the other two connections still
  // hold 2000 of the 3000.
  std::string next = Exchange(server.port(), head + rest);
  EXPECT_TRUE(next.starts_with("HTTP/1.1 303 See Other\r\n")) << next;
  for (int fd : held) ::close(fd);
}

TEST_F(HttpServer, OneAddressHoldsAtMostItsShareAndTheBusiestGivesWayAtTheCap) {
  HttpLimits limits = Tight();
  limits.header_time = std::chrono::seconds(30);
  limits.max_connections = 5;
  limits.max_per_address = 3;
  RunningServer server(router_, limits);
  ASSERT_GT(server.port(), 0);
  // Gives the server time to act on a new connection, and the connections clearly different ages.
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
  auto open = [](int fd) { return HeldFor(fd, std::chrono::milliseconds(100)); };
  auto closed = [](int fd) { return ClosedWithin(fd, std::chrono::milliseconds(100)); };
  // The oldest connections of all come from 127.0.0.2.
  std::vector<int> second = {IdleConnection(server.port(), 2), IdleConnection(server.port(), 2)};
  pause();
  std::vector<int> first;
  for (int i = 0; i < 4; ++i) {
    first.push_back(IdleConnection(server.port()));
    pause();
  }
  // The fourth of 127.0.0.1 closed its own oldest.
  EXPECT_TRUE(closed(first[0]));
  EXPECT_TRUE(open(first[1]) && open(first[2]) && open(first[3]));
  // At the cap of five, a newcomer takes the place of the oldest connection
  // of the address that holds the most, not of the oldest of all.
  int third = IdleConnection(server.port(), 3);
  pause();
  EXPECT_TRUE(closed(first[1]));
  EXPECT_TRUE(open(second[0]) && open(second[1]));
  EXPECT_TRUE(open(first[2]) && open(first[3]) && open(third));
  for (int fd : first) ::close(fd);
  for (int fd : second) ::close(fd);
  ::close(third);
}

TEST_F(HttpServer, AFloodOfPageLoadsLeavesAFreshLoginFast) {
  RunningServer server(router_);
  ASSERT_GT(server.port(), 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  for (int i = 0; i < 16; ++i) {
    // Each thread opens a new connection for every page and ignores the reply. They use `stop` and
    // `server` by reference, so they have to be joined before either goes away.
    flood.emplace_back([&] {
      while (!stop) {
        (void)Exchange(server.port(),
                       "GET /login HTTP/1.1\r\nConnection: close\r\nAccept-Encoding: br\r\n\r\n");
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The login comes from an address of its own, while the flood fills 127.0.0.1.
  int fd = IdleConnection(server.port(), 2);
  std::string login =
      "POST /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 26\r\n\r\n"
      "username=admin&password=pw";
  auto start = std::chrono::steady_clock::now();
  ::send(fd, login.data(), login.size(), MSG_NOSIGNAL);
  std::string reply = ReadAll(fd);
  // ReadAll returns when the server closes, as the request asked, so this is the time of the whole
  // exchange after connecting.
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  stop = true;
  // A std::thread that is still joinable when destroyed ends the program, so no check that can
  // leave the test early may stand between the start of the flood and this line.
  for (auto& t : flood) t.join();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 303 See Other\r\n")) << reply;
  EXPECT_LT(took, std::chrono::seconds(1));
}

}  // namespace
}  // namespace tunlark::server
