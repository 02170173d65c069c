#pragma once

#include <cerrno>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace tunlark {

// What a caller may need to tell apart; everything else is kOther.
enum class ErrorCode {
  kOther,
  kNotFound,     // a file or entry that does not exist
  kExitStatus,   // a child process ended with a non-zero status
  kNotInPath,    // a tool that is not on the search path
  kBusy,         // a store that another holder keeps locked; worth a retry later
  kInvalid,      // input refused by a check: a request's fields, a backup's contents
  kConflict,     // a request that the record's state does not allow now
  kTooLarge,     // input over the size that is taken
  kUnavailable,  // a part the panel runs without (the side store) is not open
};

// An error is a message a person can act on, plus a small code for callers
// that must branch.
struct Error {
  ErrorCode code = ErrorCode::kOther;
  std::string message;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(ErrorCode c, std::string msg) : code(c), message(std::move(msg)) {}
};

// `text` with an upper-case ASCII first letter lowered: the C library's
// messages as the system tools print them.
inline std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// The C library's text for `err` ("no such file or directory").
inline std::string ErrnoText(int err) { return LowerFirst(std::strerror(err)); }

// Why a signal could not be delivered. A process that is gone is named as
// such rather than by the bare "no such process".
inline std::string SignalErrorText(int err) {
  if (err == ESRCH) return "os: process already finished";
  return ErrnoText(err);
}

// A value or the error that kept it from being made. Dropping one unread is
// a warning: a caller that does not care says so with (void).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};

// Success, or the error of a step that failed.
using Status = Result<void>;

// A read's outcome: a record, an error, or both (a record read in part,
// which some callers still use).
template <typename T>
struct [[nodiscard]] Loaded {
  std::optional<T> value;
  std::optional<Error> error;
};

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(ErrorCode code, std::string message) {
  return std::unexpected(Error(code, std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }
// Input refused by a check: a request's field, a backup's record.
inline std::unexpected<Error> Invalid(std::string message) {
  return Fail(ErrorCode::kInvalid, std::move(message));
}

// "label message": how a label and an error are joined in messages.
inline std::string Labeled(std::string_view label, const Error& error) {
  std::string text(label);
  text += ' ';
  text += error.message;
  return text;
}

}  // namespace tunlark
