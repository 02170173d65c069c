#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tunlark::platform {

// Writes one log line: local "YYYY/MM/DD hh:mm:ss ", the message, and a line
// feed unless the message already ends with one. Thread-safe.
void Log(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// `text` with every control character (below 0x20, and 0x7F) written as
// \xNN, so that user-typed text keeps one log or console record on one line.
std::string EscapeControls(std::string_view text);

// Sends the log's lines (prefix included) to `sink` instead of standard
// error; an empty function restores standard error. For tests.
void SetLogSink(std::function<void(std::string_view line)> sink);

}  // namespace tunlark::platform
