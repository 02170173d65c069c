// Form fields as the handlers read them. Each input is one raw HTTP request
// sent to the panel's own HTTP server on loopback, whose handler reads fields
// from urlencoded or multipart bodies and the query string; the same bytes
// also go straight into the field, query and cookie readers.
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "fuzz_check.h"
#include "server/http_server.h"
#include "server/http_util.h"

using namespace tunlark::server;

namespace {

const char* const kNames[] = {"id", "name", "server_id", "port", "comment", ""};

// Reads what the handlers read and answers it, so every reader runs.
void Echo(const httplib::Request& req, httplib::Response& res) {
  std::string out;
  for (const char* name : kNames) {
    out += FormValue(req, name);
    out += QueryValue(req, name);
    out += CookieValue(req, name).value_or("");
  }
  res.set_content(out, "text/plain");
}

int ServerPort() {
  static const int port = [] {
    static Router router;
    router.SetFallback(Echo);
    std::promise<int> bound;
    std::thread([&bound] {
      auto served = Serve(tunlark::platform::SystemClock(), router, "127.0.0.1:0",
                          [&bound](int p, std::function<void()>) { bound.set_value(p); });
      FUZZ_CHECK(served);
    }).detach();
    return bound.get_future().get();
  }();
  return port;
}

// Sends `request`, closes the sending side and reads the reply to its end.
void Exchange(const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(ServerPort()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Closing with a reset leaves no TIME_WAIT behind, which at this rate
  // would use up the local ports within a minute.
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  // Local ports held in TIME_WAIT by connections that the server closed
  // may run short for a moment; a server that is gone never comes back.
  int tries = 0;
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (++tries == 200) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
      FUZZ_CHECK(!"the server accepts connections");
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  size_t done = 0;
  while (done < request.size()) {
    ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close early
    done += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buffer[4096];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  ::close(fd);
}

void ReadDirectly(FuzzedDataProvider& in) {
  httplib::Request req;
  req.method = "POST";
  req.target = in.ConsumeRandomLengthString(256);
  req.set_header("Cookie", in.ConsumeRandomLengthString(256));
  if (in.ConsumeBool()) req.set_header("Content-Type", "application/x-www-form-urlencoded");
  httplib::MultipartFormData part;
  part.name = in.ConsumeRandomLengthString(16);
  part.content = in.ConsumeRandomLengthString(64);
  if (in.ConsumeBool()) part.filename = "f";
  req.files.emplace(part.name, part);
  req.body = in.ConsumeRemainingBytesAsString();
  httplib::Response res;
  Echo(req, res);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  Exchange(raw);
  FuzzedDataProvider in(data, size);
  ReadDirectly(in);
  return 0;
}
