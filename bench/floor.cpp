// The benchmark's floors: the least that the host and the libraries make a
// panel pay for each figure, measured with the same tools and cpp-httplib.
//
//   tunlark-floor serve PORT FILE [TYPE [ENCODING]]
//       answers every GET and POST with FILE's bytes as TYPE (default
//       application/json), with "Content-Encoding: ENCODING" when given (the
//       bytes are then sent as they are, already compressed): a thread per
//       connection, TCP_NODELAY, endless keep-alive, the system's listen
//       backlog, and two malloc arenas, the least memory such a server needs.
//   tunlark-floor create IFACE DBFILE RUNS
//       per run: wg genkey, wg pubkey, wg set IFACE peer ... allowed-ips, and
//       DBFILE's bytes written to a temporary file, synced and renamed over
//       DBFILE; prints the median milliseconds. The peers are removed after.
//   tunlark-floor stats DBFILE RUNS IFACE...
//       per run: wg show IFACE dump for each interface and the same replace
//       of DBFILE; prints the median milliseconds.
#include <fcntl.h>
#include <httplib.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Runs argv with `input` on stdin, returns its standard output; exits on failure.
std::string Run(const std::vector<std::string>& argv, const std::string& input = "") {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::exit(2);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (rc != 0) std::exit(2);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) std::exit(2);
  close(in[1]);
  std::string output;
  char buf[65536];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) output.append(buf, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "floor: %s failed\n", argv[0].c_str());
    std::exit(2);
  }
  return output;
}

std::string ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The replace a careful store makes: temporary file, sync, rename, folder sync.
void Replace(const std::string& path, const std::string& content) {
  std::string temp = path + ".floor";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, content.data(), content.size()) != ssize_t(content.size()) ||
      fsync(fd) != 0 || close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
    std::exit(2);
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  int dir_fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Millis(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

int Serve(int port, const std::string& file, const std::string& type,
          const std::string& encoding) {
  // Memory that many connection threads need: two malloc arenas instead of
  // one per thread, which only keep freed reply buffers.
  mallopt(M_ARENA_MAX, 2);
  const std::string body = ReadAll(file);
  httplib::Server server;
  // As the panel does: a thread for each of many kept-alive connections,
  // no delayed acknowledgements, and a listen backlog that does not drop.
  server.new_task_queue = [] { return new httplib::ThreadPool(256); };
  server.set_keep_alive_max_count(1000000);
  server.set_tcp_nodelay(true);
  int listen_fd = -1;
  server.set_socket_options([&listen_fd](int fd) {
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_fd = fd;
  });
  auto reply = [&](const httplib::Request&, httplib::Response& res) {
    if (encoding.empty()) {
      res.set_content(body, type);
      return;
    }
    // A body with a length from a provider is never compressed again.
    res.set_header("Content-Encoding", encoding);
    res.set_content_provider(body.size(), type,
                             [&body](size_t offset, size_t length, httplib::DataSink& sink) {
                               sink.write(body.data() + offset, length);
                               return true;
                             });
  };
  server.Get(".*", reply);
  server.Post(".*", reply);
  if (!server.bind_to_port("0.0.0.0", port)) return 1;
  if (listen_fd >= 0) listen(listen_fd, SOMAXCONN);
  return server.listen_after_bind() ? 0 : 1;
}

int Create(const std::string& iface, const std::string& db_file, int runs) {
  const std::string content = ReadAll(db_file);
  std::vector<double> times;
  std::vector<std::string> keys;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    std::string priv = Run({"wg", "genkey"});
    std::string pub = Run({"wg", "pubkey"}, priv);
    pub.erase(pub.find_last_not_of("\n") + 1);
    std::string address = "10.250." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2);
    Run({"wg", "set", iface, "peer", pub, "allowed-ips", address + "/32"});
    Replace(db_file, content);
    times.push_back(Millis(start));
    keys.push_back(pub);
  }
  for (const auto& key : keys) Run({"wg", "set", iface, "peer", key, "remove"});
  std::printf("%.2f\n", Median(times));
  return 0;
}

int Stats(const std::string& db_file, int runs, const std::vector<std::string>& ifaces) {
  const std::string content = ReadAll(db_file);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    for (const auto& iface : ifaces) Run({"wg", "show", iface, "dump"});
    Replace(db_file, content);
    times.push_back(Millis(start));
  }
  std::printf("%.2f\n", Median(times));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args.size() <= 5 && args[0] == "serve") {
    return Serve(std::stoi(args[1]), args[2], args.size() > 3 ? args[3] : "application/json",
                 args.size() > 4 ? args[4] : "");
  }
  if (args.size() == 4 && args[0] == "create") return Create(args[1], args[2], std::stoi(args[3]));
  if (args.size() >= 4 && args[0] == "stats") {
    return Stats(args[1], std::stoi(args[2]), {args.begin() + 3, args.end()});
  }
  std::fprintf(stderr,
               "usage: tunlark-floor serve PORT FILE [TYPE [ENCODING]] | create IFACE DBFILE RUNS |"
               " stats DBFILE RUNS IFACE...\n");
  return 2;
}
