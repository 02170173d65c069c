#pragma once

// Records whose JSON form is easy to get wrong, for the writer's tests and
// for the golden files they are checked against (data/json_writer_*.json).

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "database/models.h"

namespace tunlark::testing {

// Texts with every escape, the HTML characters, the two separators, valid
// non-ASCII and each kind of invalid UTF-8.
inline const std::vector<std::string>& TrickyTexts() {
  static const std::vector<std::string> texts = {
      "",
      "plain text",
      "a & b <c> d>e",
      "\"q\" \\ / '",
      "\n\r\t\b\f",
      std::string("\x00\x01\x1f\x7f", 4),
      "Привет, мир 🙂 é ü 中文",
      "line\xE2\x80\xA8para\xE2\x80\xA9" "end",
      "\xE2\x80\xA7 is not a separator",
      "lone \xff byte",
      "cut at the end \xc3",
      "overlong \xc0\x80 and \xe0\x80\x80",
      "surrogate \xed\xa0\x80",
      "too high \xf4\x90\x80\x80",
      "cut emoji \xf0\x9f\x99",
      "\x80 lone continuation",
      "cut separator \xe2\x80",
      "<script>alert('x')</script>&amp;",
      std::string(300, 'x') + "&" + std::string(3, '\n'),
  };
  return texts;
}

// A tiny fixed generator: the same records on every machine.
class Lcg {
 public:
  explicit Lcg(uint64_t seed) : state_(seed) {}
  uint32_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 33);
  }
  uint32_t Below(uint32_t n) { return Next() % n; }

 private:
  uint64_t state_;
};

// Text of up to 24 pieces: tricky texts, single bytes of any value, letters.
inline std::string RandomText(Lcg& r) {
  std::string text;
  for (uint32_t n = r.Below(25); n > 0; --n) {
    switch (r.Below(3)) {
      case 0:
        text += TrickyTexts()[r.Below(static_cast<uint32_t>(TrickyTexts().size()))];
        break;
      case 1:
        text += static_cast<char>(r.Below(256));
        break;
      default:
        text += static_cast<char>('a' + r.Below(26));
    }
  }
  return text;
}

inline platform::Time TrickyTime(Lcg& r) {
  static const int32_t offsets[] = {0, 19800, -28800, 3600, -12600};
  switch (r.Below(4)) {
    case 0:
      return platform::Time{};  // the zero time
    default: {
      platform::Time t;
      t.seconds = 1700000000 + static_cast<int64_t>(r.Next() % 300000000);
      static const int32_t nanos[] = {0, 1, 100000000, 123456789, 999999999, 500};
      t.nanos = nanos[r.Below(6)];
      t.offset = offsets[r.Below(5)];
      return t;
    }
  }
}

inline int64_t TrickyNumber(Lcg& r) {
  static const int64_t numbers[] = {0,
                                    1,
                                    -1,
                                    51820,
                                    std::numeric_limits<int64_t>::max(),
                                    std::numeric_limits<int64_t>::min(),
                                    1099511627776};
  if (r.Below(3) == 0) return static_cast<int64_t>(r.Next()) * r.Next();
  return numbers[r.Below(7)];
}

// Servers and clients whose every field comes from the tables above; some
// clients have null forwards, some [] and some several.
inline database::Database TrickyDatabase(int servers, int clients, uint64_t seed = 20261221) {
  Lcg r(seed);
  database::Database db;
  db.Servers.SetPresent();
  for (int i = 0; i < servers; ++i) {
    database::Server s;
    s.ID = RandomText(r);
    s.Name = RandomText(r);
    s.Interface = "wg" + std::to_string(i);
    s.PrivateKey = RandomText(r);
    s.PublicKey = RandomText(r);
    s.Address = RandomText(r);
    s.ListenPort = TrickyNumber(r);
    s.DNS = RandomText(r);
    s.Enabled = r.Below(2) == 0;
    s.CreatedAt = TrickyTime(r);
    s.PostUp = RandomText(r);
    s.PostDown = RandomText(r);
    s.NextClientIP = TrickyNumber(r);
    db.Servers.push_back(s);
  }
  if (clients > 0) db.Clients.SetPresent();
  for (int i = 0; i < clients; ++i) {
    database::Client c;
    c.ID = RandomText(r);
    c.ServerID = RandomText(r);
    c.Name = RandomText(r);
    c.PublicKey = RandomText(r);
    c.PrivateKey = RandomText(r);
    c.Address = RandomText(r);
    c.Enabled = r.Below(2) == 0;
    c.Comment = RandomText(r);
    c.CreatedAt = TrickyTime(r);
    c.RxBytes = TrickyNumber(r);
    c.TxBytes = TrickyNumber(r);
    c.LastHandshake = TrickyTime(r);
    c.Endpoint = RandomText(r);
    switch (r.Below(3)) {
      case 0:
        break;  // null: never had a forward
      case 1:
        c.PortForwards.SetPresent();  // []: all removed
        break;
      default:
        for (uint32_t n = 1 + r.Below(3); n > 0; --n) {
          c.PortForwards.push_back({TrickyNumber(r), RandomText(r), RandomText(r)});
        }
    }
    db.Clients.push_back(c);
  }
  return db;
}

}  // namespace tunlark::testing
