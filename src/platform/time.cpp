/*
 * Converts between RFC 3339 text and Time, which holds UTC seconds, nanoseconds and the offset the
 * text was or will be written with. Formatting adds the offset to the seconds and splits the sum
 * into a day and a time of day; parsing reads date, fraction and zone in turn and subtracts the
 * offset again. The parsing steps share one position, which each moves past what it read, so their
 * order is fixed. Bad text gives nothing rather than a partly filled Time.
 */
#include "platform/time.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace tunlark::platform {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Checks the bounds itself, so callers may ask past the end and get false. `out` is meaningful
// only when the result is true.
bool ParseDigits(std::string_view text, size_t pos, size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// Rounds down where plain division rounds toward zero: -1 / 86400 is 0 with a remainder and
// differing signs, so the result is -1, the day before the epoch.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// The offset is the one in force at that instant, so with daylight saving it can differ between
// two times of the same zone. A time that cannot be converted counts as UTC.
int32_t LocalOffset(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

Time Time::FromUnix(int64_t unix_seconds) {
  Time t;
  t.seconds = unix_seconds;
  t.nanos = 0;
  t.offset = LocalOffset(unix_seconds);
  return t;
}

namespace {

// The general form, for years and offsets that FormatRFC3339's fixed-width
// fast path does not cover.
std::string FormatRFC3339Wide(const Time& time, int64_t rest, const year_month_day& ymd) {
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), rest / 3600,
                  rest / 60 % 60, rest % 60);
  if (time.nanos != 0) {
    // Nine digits first, so that leading zeros survive, then the trailing zeros go: 50000000
    // becomes "050000000" and then "05".
    std::string fraction = fmt::format("{:09}", time.nanos);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    text += '.';
    text += fraction;
  }
  if (time.offset == 0) {
    text += 'Z';
  } else {
    int32_t off = time.offset < 0 ? -time.offset : time.offset;
    text += fmt::format("{}{:02}:{:02}", time.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return text;
}

// Fills the field from the right, padding with zeros, and returns the position after it. The value
// must not be negative and must fit `width`, as higher digits are dropped.
char* PutDigits(char* p, int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

}  // namespace

// Every save writes three times per client, so the common case is written
// digit by digit rather than through the formatter.
std::string FormatRFC3339(const Time& time) {
  int64_t local = time.seconds + time.offset;
  int64_t day_count = FloorDiv(local, 86400);
  // Because the day was rounded down, this is 0 to 86399 even before 1970: local -1 gives day -1
  // and rest 86399, which is 1969-12-31 23:59:59.
  int64_t rest = local - day_count * 86400;
  year_month_day ymd{sys_days{days{day_count}}};
  const int year = static_cast<int>(ymd.year());
  const int32_t off = time.offset < 0 ? -time.offset : time.offset;
  // PutDigits can write only what fits its field: four digits of year, two of offset hours, nine
  // of nanoseconds. Anything else takes the general form.
  if (year < 0 || year > 9999 || off / 3600 > 99 || time.nanos < 0 || time.nanos > 999999999) {
    return FormatRFC3339Wide(time, rest, ymd);
  }
  // The longest text needs 35: 19 for date and time, 10 for the fraction and 6 for the offset.
  char text[40];
  char* p = PutDigits(text, year, 4);
  *p++ = '-';
  p = PutDigits(p, static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  p = PutDigits(p, static_cast<unsigned>(ymd.day()), 2);
  *p++ = 'T';
  p = PutDigits(p, rest / 3600, 2);
  *p++ = ':';
  p = PutDigits(p, rest / 60 % 60, 2);
  *p++ = ':';
  p = PutDigits(p, rest % 60, 2);
  if (time.nanos != 0) {
    *p++ = '.';
    // Nanoseconds are not zero here, so stripping zeros stops at a digit and does not reach the
    // ".".
    char* end = PutDigits(p, time.nanos, 9);
    while (end[-1] == '0') --end;
    p = end;
  }
  // An offset of zero is written as "Z", so a text parsed with "+00:00" comes back with "Z".
  if (time.offset == 0) {
    *p++ = 'Z';
  } else {
    *p++ = time.offset < 0 ? '-' : '+';
    p = PutDigits(p, off / 3600, 2);
    *p++ = ':';
    p = PutDigits(p, off / 60 % 60, 2);
  }
  return std::string(text, p);
}

namespace {

struct DateTime {
  year_month_day date;
  int hour, minute, second;
};

// "YYYY-MM-DDTHH:MM:SS" at the front of `text`, a real calendar day.
std::optional<DateTime> ParseDateTime(std::string_view text) {
  int year, month, day, hour, minute, second;
  // 19 characters of date and time plus at least one of zone; the length test comes first because
  // the fixed indexes after it rely on it.
  if (text.size() < 20 || !ParseDigits(text, 0, 4, year) || text[4] != '-' ||
      !ParseDigits(text, 5, 2, month) || text[7] != '-' || !ParseDigits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !ParseDigits(text, 11, 2, hour) || text[13] != ':' ||
      !ParseDigits(text, 14, 2, minute) || text[16] != ':' || !ParseDigits(text, 17, 2, second)) {
    return std::nullopt;
  }
  // A leap second, written as second 60, is refused.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // Catches days that the month does not have, such as February 30.
  if (!ymd.ok()) return std::nullopt;
  return DateTime{ymd, hour, minute, second};
}

// An optional "." and digits at `pos` as nanoseconds (digits past the ninth
// dropped), advancing `pos`; nothing when the "." has no digit.
std::optional<int32_t> ParseFraction(std::string_view text, size_t& pos) {
  // No fraction is valid and means zero; `pos` stays put for the zone.
  if (pos >= text.size() || text[pos] != '.') return 0;
  ++pos;
  const size_t start = pos;
  int64_t value = 0;
  int digits = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    if (digits < 9) {
      value = value * 10 + (text[pos] - '0');
      ++digits;
    }
    ++pos;
  }
  if (pos == start) return std::nullopt;
  // Scales a short fraction up to nanoseconds: ".5" is read as 5 and multiplied by ten eight
  // times, giving 500000000.
  for (; digits < 9; ++digits) value *= 10;
  return static_cast<int32_t>(value);
}

// "Z" or "+HH:MM"/"-HH:MM" at `pos` as seconds east of UTC, advancing `pos`.
std::optional<int32_t> ParseZone(std::string_view text, size_t& pos) {
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
    return 0;
  }
  if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
  int oh, om;
  // ParseDigits has checked only up to the hour digits, so the colon's index needs its own bounds
  // test before it is read.
  if (!ParseDigits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
      !ParseDigits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
    return std::nullopt;
  }
  // "-03:30" gives (3 * 3600 + 30 * 60) * -1 = -12600.
  const int32_t offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
  pos += 6;
  return offset;
}

}  // namespace

std::optional<Time> ParseRFC3339(std::string_view text) {
  auto when = ParseDateTime(text);
  if (!when) return std::nullopt;
  // The length of "YYYY-MM-DDTHH:MM:SS", which ParseDateTime has just accepted.
  size_t pos = 19;
  auto nanos = ParseFraction(text, pos);
  if (!nanos) return std::nullopt;
  auto offset = ParseZone(text, pos);
  // The zone must end the text; anything after it makes the whole text invalid.
  if (!offset || pos != text.size()) return std::nullopt;

  int64_t day_count = sys_days{when->date}.time_since_epoch().count();
  Time t;
  // The text holds local time, so the offset is taken off to get UTC: 1970-01-01T03:00:00+03:00 is
  // 10800 - 10800 = 0.
  t.seconds = day_count * 86400 + when->hour * 3600 + when->minute * 60 + when->second - *offset;
  t.nanos = *nanos;
  t.offset = *offset;
  return t;
}

}  // namespace tunlark::platform
