/*
 * Checks RFC 3339 formatting and parsing, and the conversion of clock readings into local time.
 * Fixed tables cover the round trip and malformed input, while a slower formatter built on the
 * calendar types serves as the expected result over many generated times. The local-time tests
 * that expect a particular offset first set the TZ variable through a scoped guard. That variable
 * belongs to the whole process, so these tests must not run on parallel threads.
 */
#include "platform/time.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <string>

#include "platform/clock.h"

namespace tunlark::platform {
namespace {

// Sets the process's zone for one test and puts the old one back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* zone) {
    const char* old = ::getenv("TZ");
    had_ = old != nullptr;
    // The value is copied because the setenv call below may invalidate the pointer getenv
    // returned.
    if (had_) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    // An unset TZ and an empty one mean different zones, so a variable that was absent is removed
    // instead of being set to "". The tzset call then makes the C library pick up the restored
    // zone.
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Seconds count from the Unix epoch in UTC, and the offset only shifts the printed fields: kNoon
// with an offset of 3 * 3600 prints as 13:00:00+03:00.
Time At(int64_t seconds, int32_t nanos, int32_t offset) {
  Time t;
  t.seconds = seconds;
  t.nanos = nanos;
  t.offset = offset;
  return t;
}

// 2026-12-21T10:00:00Z
constexpr int64_t kNoon = 1797847200;

TEST(RFC3339, FormatsAndReadsBack) {
  static const struct {
    Time time;
    const char* text;
  } cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {At(0, 0, 0), "1970-01-01T00:00:00Z"},
      {At(kNoon, 0, 0), "2026-12-21T10:00:00Z"},
      {At(kNoon, 500000000, 0), "2026-12-21T10:00:00.5Z"},
      {At(kNoon, 123456789, 0), "2026-12-21T10:00:00.123456789Z"},
      {At(kNoon, 1, 0), "2026-12-21T10:00:00.000000001Z"},
      {At(kNoon, 120000000, 3 * 3600), "2026-12-21T13:00:00.12+03:00"},
      {At(kNoon, 0, -(5 * 3600 + 30 * 60)), "2026-12-21T04:30:00-05:30"},
      {At(kNoon, 0, 5 * 3600 + 45 * 60), "2026-12-21T15:45:00+05:45"},
      // The local date differs from the UTC date.
      {At(kNoon + 14 * 3600, 0, 10 * 3600), "2026-12-22T10:00:00+10:00"},
      {At(-1, 0, 0), "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, FormatRFC3339(c.time)) << c.text;
    auto parsed = ParseRFC3339(c.text);
    // Stops the test here on a failed parse, since the next line dereferences the optional.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(c.time, *parsed) << c.text;
  }
  // The zero value is the start of year 1, not the Unix epoch.
  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_FALSE(At(kNoon, 0, 0).IsZero());
}

// The formatter as it was written before its digit-by-digit fast path.
std::string ReferenceRFC3339(const Time& time) {
  using namespace std::chrono;
  int64_t local = time.seconds + time.offset;
  // Division truncates toward zero, so negative times with a remainder need one day less. For
  // local = -1 the quotient is 0, the day becomes -1 and rest is 86399, which prints as 23:59:59
  // on 1969-12-31.
  int64_t day_count = local / 86400 - ((local % 86400 != 0) && (local < 0));
  int64_t rest = local - day_count * 86400;
  year_month_day ymd{sys_days{days{day_count}}};
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), rest / 3600,
                  rest / 60 % 60, rest % 60);
  if (time.nanos != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its scale; only
    // trailing zeros go. 120000000 becomes "12", and 1 stays "000000001".
    std::string fraction = fmt::format("{:09}", time.nanos);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    text += '.' + fraction;
  }
  // Only an exact zero prints as Z. An offset of 1 second prints as +00:00, because seconds of the
  // offset are dropped.
  if (time.offset == 0) return text + 'Z';
  int32_t off = time.offset < 0 ? -time.offset : time.offset;
  return text + fmt::format("{}{:02}:{:02}", time.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

TEST(RFC3339, FormatMatchesTheReferenceOverManyTimes) {
  static const int64_t seconds[] = {Time::kZeroSeconds, -62167219200 /* year 0 */,
                                    -62167219201, 253402300799 /* 9999-12-31T23:59:59 */,
                                    253402300800, 4102444800000, -1, 0, 951782400 /* 2000-02-29 */};
  static const int32_t nanos[] = {0, 1, 10, 500000000, 999999999, 123456780};
  // Includes offsets with stray seconds and one above 99 hours: 362439 prints as +100:40, since
  // the two-digit width is a minimum.
  static const int32_t offsets[] = {0, 1, -1, 3600, -3600, 19800, -34200, 50400, 3601, 362439};
  // The fixed seed keeps the inputs repeatable. The shift leaves 47 bits, so next() is never
  // negative and its remainders are valid array indexes.
  uint64_t state = 7;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int64_t>(state >> 17);
  };
  for (int i = 0; i < 20000; ++i) {
    // The first nine rounds use the nine table entries; later ones draw seconds from -5000000000
    // up to 14999999999, roughly the years 1811 to 2445.
    Time t = At(i < 9 ? seconds[i] : next() % 20000000000 - 5000000000, nanos[next() % 6],
                offsets[next() % 10]);
    ASSERT_EQ(ReferenceRFC3339(t), FormatRFC3339(t)) << t.seconds << " " << t.nanos << " " << t.offset;
  }
  // Random picks may miss a pairing, so this pass covers every combination of the three tables.
  for (int64_t s : seconds) {
    for (int32_t n : nanos) {
      for (int32_t o : offsets) {
        ASSERT_EQ(ReferenceRFC3339(At(s, n, o)), FormatRFC3339(At(s, n, o))) << s << " " << n << " " << o;
      }
    }
  }
}

TEST(RFC3339, ReadsOtherFractionLengths) {
  auto t = ParseRFC3339("2026-12-21T10:00:00.100+01:00");
  ASSERT_TRUE(t.has_value());
  // 10:00 at +01:00 is 09:00 UTC, hence one hour less than kNoon.
  EXPECT_EQ(At(kNoon - 3600, 100000000, 3600), *t);
  EXPECT_EQ("2026-12-21T10:00:00.1+01:00", FormatRFC3339(*t));
}

TEST(RFC3339, RejectsMalformedText) {
  static const char* cases[] = {
      "",
      "2026-12-21",
      "2026-12-21T10:00:00",       // no zone
      "2026-12-21 10:00:00Z",      // no T
      "2026-13-01T10:00:00Z",      // month
      "2026-02-30T10:00:00Z",      // day
      "2026-12-21T24:00:00Z",      // hour
      "2026-12-21T10:00:00.Z",     // empty fraction
      "2026-12-21T10:00:00+0300",  // offset without colon
      "2026-12-21T10:00:00Zjunk",  // trailing text
      "26-12-21T10:00:00Z",
  };
  for (const char* text : cases) EXPECT_FALSE(ParseRFC3339(text).has_value()) << text;
}

TEST(LocalTime, CarriesTheHostOffsetAtThatInstant) {
  {
    // POSIX zone strings count hours west of UTC as positive, so -5:30 here means +05:30.
    ScopedTZ zone("IST-5:30");
    EXPECT_EQ("2026-12-21T15:30:00+05:30", FormatRFC3339(Time::FromUnix(kNoon)));
    EXPECT_EQ(5 * 3600 + 30 * 60, LocalTime(SystemClock().Wall()).offset);
  }
  {
    // Central European rules: the offset of the instant, not of today.
    ScopedTZ zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // December and July need different offsets under one zone, so applying the current offset to
    // both would fail one of these checks.
    EXPECT_EQ("2026-12-21T11:00:00+01:00", FormatRFC3339(Time::FromUnix(kNoon)));
    EXPECT_EQ("2026-07-01T12:00:00+02:00", FormatRFC3339(Time::FromUnix(1782900000)));
  }
  {
    ScopedTZ zone("UTC0");
    EXPECT_EQ("2026-12-21T10:00:00Z", FormatRFC3339(Time::FromUnix(kNoon)));
  }
}

TEST(LocalTime, NowIsCurrent) {
  Time now = LocalTime(SystemClock().Wall());
  // The two clock reads may fall on either side of a second boundary, so a difference of one is
  // allowed.
  EXPECT_LE(std::abs(now.seconds - static_cast<int64_t>(std::time(nullptr))), 1);
  EXPECT_GE(now.nanos, 0);
  EXPECT_LT(now.nanos, 1000000000);
  EXPECT_EQ(now.seconds * 1000000000 + now.nanos, now.UnixNanos());
}

// A wall reading splits into whole seconds and a fraction that is never
// negative, also before 1970.
TEST(LocalTime, SplitsAWallReadingIntoSecondsAndNanos) {
  ScopedTZ zone("UTC0");
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // The last row is -1.5 s, which rounds down to -2 s plus 500000000 ns; truncation would give -1
  // s and a negative fraction.
  static const struct {
    Clock::WallTime wall;
    int64_t seconds, unix_seconds;
    int32_t nanos;
    const char* text;
  } cases[] = {
      {Clock::WallTime(seconds(kNoon) + nanoseconds(500000000)), kNoon, kNoon, 500000000,
       "2026-12-21T10:00:00.5Z"},
      {Clock::WallTime(seconds(kNoon)), kNoon, kNoon, 0, "2026-12-21T10:00:00Z"},
      {Clock::WallTime(nanoseconds(-1500000000)), -2, -2, 500000000, "1969-12-31T23:59:58.5Z"},
  };
  for (const auto& c : cases) {
    const Time t = LocalTime(c.wall);
    EXPECT_EQ(c.seconds, t.seconds) << c.text;
    EXPECT_EQ(c.nanos, t.nanos) << c.text;
    EXPECT_EQ(c.unix_seconds, UnixSeconds(c.wall)) << c.text;
    EXPECT_EQ(c.text, FormatRFC3339(t));
  }
}

}  // namespace
}  // namespace tunlark::platform
