/*
 * Builds a whole line, prefix and line feed included, before taking the one mutex that covers both
 * the sink and the output, so lines from different threads do not mix.
 */
#include "platform/log.h"

#include <unistd.h>

#include <ctime>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace tunlark::platform {
namespace {

Mutex log_mutex;
std::function<void(std::string_view)> log_sink TL_GUARDED_BY(log_mutex);

std::string Prefix() {
  // Log lines carry the host's own time, also in tests with a clock of their own.
  time_t now = static_cast<time_t>(UnixSeconds(SystemClock().Wall()));
  std::tm local{};
  ::localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  return buffer;
}

}  // namespace

void Log(std::string_view message) {
  std::string line = Prefix();
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  MutexLock lock(log_mutex);
  // The sink runs with log_mutex held, and Mutex is not re-entrant: a sink that calls Log or
  // SetLogSink would block on itself.
  if (log_sink) {
    log_sink(line);
    return;
  }
  size_t done = 0;
  while (done < line.size()) {
    // A write may take only part of the line; the next round goes on after the bytes already
    // taken.
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, the bytes of non-ASCII UTF-8 are negative and would compare below
    // 0x20; as unsigned they pass through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

void SetLogSink(std::function<void(std::string_view line)> sink) {
  MutexLock lock(log_mutex);
  log_sink = std::move(sink);
}

}  // namespace tunlark::platform
