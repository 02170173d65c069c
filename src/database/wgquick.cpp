/*
 * Turns the text of a wg-quick file into a WgQuickConfig, or into the first fault with its line
 * and a message in two languages. Reader goes through the file line by line: a header selects the
 * section, and a setting is looked up in that section's key table, checked by its Kind and then
 * stored. The state shared between lines is the current section, the keys seen in it and the
 * comment line just above. Required keys and the total DNS length are judged after the last line,
 * since settings may come in any order. Hooks and other settings the panel does not use are kept
 * as plain text.
 */
#include "database/wgquick.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <set>

#include "database/validation.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "platform/probes.h"
#include "platform/text.h"

namespace tunlark::database {
namespace {

using platform::Trim;

// kNone holds until the first valid header; a setting read in that state is a fault. In kPeer,
// `config_.peers` has at least one element, which Store relies on.
enum class Section { kNone, kInterface, kPeer };

// How a key of a section is read.
enum class Kind {
  kKey,        // a WireGuard key
  kAddresses,  // a list of addresses, repeatable
  kPort,
  kDns,     // repeatable
  kNumber,  // MTU
  kKeepalive,
  kEndpoint,
  kDropped,  // any text, not carried over
  kHook,     // a command, repeatable, never run
};

// `name` is the canonical spelling, used in messages and in duplicate detection. `kind` selects
// the check, while Store also looks at the name where keys share a kind, as PublicKey and
// PresharedKey do.
struct KeySpec {
  std::string_view name;
  Kind kind;
};

// A key that is in neither table is a fault, so a setting to be tolerated but ignored needs an
// entry here with Kind::kDropped.
constexpr std::array kInterfaceKeys{
    KeySpec{"PrivateKey", Kind::kKey},  KeySpec{"Address", Kind::kAddresses},
    KeySpec{"ListenPort", Kind::kPort}, KeySpec{"DNS", Kind::kDns},
    KeySpec{"MTU", Kind::kNumber},      KeySpec{"Table", Kind::kDropped},
    KeySpec{"FwMark", Kind::kDropped},  KeySpec{"SaveConfig", Kind::kDropped},
    KeySpec{"PreUp", Kind::kHook},      KeySpec{"PostUp", Kind::kHook},
    KeySpec{"PreDown", Kind::kHook},    KeySpec{"PostDown", Kind::kHook},
};
constexpr std::array kPeerKeys{
    KeySpec{"PublicKey", Kind::kKey},
    KeySpec{"AllowedIPs", Kind::kAddresses},
    KeySpec{"PresharedKey", Kind::kKey},
    KeySpec{"Endpoint", Kind::kEndpoint},
    KeySpec{"PersistentKeepalive", Kind::kKeepalive},
};

// Compares without regard to ASCII case. The sizes are compared first because std::equal reads as
// many characters of `b` as `a` has, and the casts are needed because std::tolower is undefined
// for negative char values.
bool SameWord(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Shown(std::string_view text) { return ShownText(text); }

std::unexpected<WgQuickError> Fault(int line, std::string en, std::string ru) {
  if (line > 0) {
    en = fmt::format("line {}: {}", line, en);
    ru = fmt::format("строка {}: {}", line, ru);
  }
  return std::unexpected(WgQuickError{line, std::move(en), std::move(ru)});
}

bool ValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const platform::Rune rune = platform::DecodeRune(text);
    // A NUL is refused although it is valid UTF-8. This also means the c_str() call in
    // IsAddressEntry passes on the whole host and not just the part before a NUL.
    if (rune.value == platform::kInvalidRune || rune.value == 0) return false;
    text.remove_prefix(rune.length);
  }
  return true;
}

bool IsPrefixLength(std::string_view text, int64_t max) {
  if (text.empty() || text.size() > 3 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  auto n = platform::ParseInt64(text);
  return n && *n <= max;
}

// An IPv4 or IPv6 address with an optional "/prefix".
bool IsAddressEntry(std::string_view entry) {
  const size_t slash = entry.find('/');
  std::string_view host = entry.substr(0, slash);
  std::string_view prefix = slash == std::string_view::npos ? "" : entry.substr(slash + 1);
  if (platform::IsDottedIPv4(host)) return slash == std::string_view::npos || IsPrefixLength(prefix, 32);
  in6_addr v6{};
  if (host.find(':') == std::string_view::npos ||
      ::inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) {
    return false;
  }
  return slash == std::string_view::npos || IsPrefixLength(prefix, 128);
}

std::vector<std::string> ListEntries(std::string_view value) {
  std::vector<std::string> entries;
  for (const auto& piece : platform::Split(value, ',')) entries.emplace_back(Trim(piece));
  return entries;
}

// HOST:PORT or [IPv6]:PORT with a port of 1 to 65535 and no blanks.
bool IsEndpoint(std::string_view value) {
  // The last colon is the one before the port: in "[fd00::1]:51820" the earlier colons belong to
  // the host. A colon in first place would mean an empty host.
  const size_t colon = value.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto port = platform::ParseInt64(value.substr(colon + 1));
  // The sign is tested separately because a parsed number no longer shows it: "+80" and "80" could
  // both come out as 80. The `!port` test comes first, so the character after the colon is read
  // only once a number was found there.
  if (!port || !IsValidPort(*port) || value[colon + 1] == '+' || value[colon + 1] == '-') {
    return false;
  }
  return std::none_of(value.begin(), value.end(), [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) < 0x20;
  });
}

bool IsDecimal(std::string_view text) {
  // Five digits allow up to 99999. That is the only limit for MTU; the keepalive adds its own of
  // 65535.
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The parse of one file: the section being read and what has been seen.
class Reader {
  // `line` is kept so that a fault about an overlong peer name points at the comment and not at
  // the [Peer] header below it.
  struct Comment {
    int line;
    std::string text;
  };

 public:
  // Meant for one call per Reader: the result is moved out of `config_`, and the section state is
  // not reset.
  std::expected<WgQuickConfig, WgQuickError> Read(std::string_view text) {
    // The size is tested before anything else, so the UTF-8 scan and the split handle at most
    // 262144 bytes.
    if (text.size() > kMaxWgQuickBytes) {
      return Fault(0, fmt::format("the file is larger than {} bytes", kMaxWgQuickBytes),
                   fmt::format("файл больше {} байт", kMaxWgQuickBytes));
    }
    if (!ValidUtf8(text)) {
      return Fault(0, "not a wg-quick configuration: the file is not UTF-8 text",
                   "это не конфигурация wg-quick: файл не текст UTF-8");
    }
    // Editors on some systems start UTF-8 files with a byte-order mark.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    int number = 0;
    for (std::string_view line : platform::Split(text, '\n')) {
      ++number;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (auto read = ReadLine(number, line); !read) return std::unexpected(read.error());
    }
    if (auto done = Finish(); !done) return std::unexpected(done.error());
    return std::move(config_);
  }

 private:
  std::expected<void, WgQuickError> ReadLine(int number, std::string_view line) {
    std::string_view text = Trim(line);
    if (text.empty()) {
      // A blank line breaks the link between a comment and a header, so a remark standing apart
      // from [Peer] does not become the peer's name.
      comment_.reset();
      return {};
    }
    if (text.starts_with('#')) {
      // Each comment line replaces the one before, so of several in a row only the last can name
      // the peer.
      comment_ = Comment{number, std::string(Trim(text.substr(1)))};
      return {};
    }
    // As wg-quick reads it: everything from a "#" on is a comment.
    text = Trim(text.substr(0, text.find('#')));
    // The comment is taken before the line is handled, so it counts for this line only: "# phone"
    // above a setting does not name a [Peer] further down. The reset is needed because a
    // moved-from optional still holds a value.
    std::optional<Comment> above = std::move(comment_);
    comment_.reset();
    if (text.starts_with('[')) return ReadHeader(number, text, above);
    return ReadSetting(number, text);
  }

  std::expected<void, WgQuickError> ReadHeader(int number, std::string_view text,
                                               const std::optional<Comment>& above) {
    // A lone "[" fails here, which guarantees the two characters that the `size() - 2` below takes
    // away.
    if (!text.ends_with(']')) {
      return Fault(number, fmt::format("a section header must end with \"]\": {}", Shown(text)),
                   fmt::format("заголовок раздела должен кончаться на «]»: {}", Shown(text)));
    }
    const std::string_view name = Trim(text.substr(1, text.size() - 2));
    // Duplicates are counted per section, so every [Peer] may have its own PublicKey.
    seen_.clear();
    if (SameWord(name, "Interface")) {
      // `config_.line` doubles as the mark that [Interface] was seen, as real line numbers start
      // at 1. Finish tests it the same way.
      if (config_.line != 0) {
        return Fault(number,
                     fmt::format("a second [Interface] (the first is on line {})", config_.line),
                     fmt::format("второй раздел [Interface] (первый в строке {})", config_.line));
      }
      config_.line = number;
      section_ = Section::kInterface;
      return {};
    }
    if (SameWord(name, "Peer")) {
      WgQuickPeer peer;
      peer.line = number;
      if (above) {
        if (above->text.size() > kMaxNameBytes) {
          return Fault(above->line,
                       fmt::format("the peer's name is longer than {} bytes", kMaxNameBytes),
                       fmt::format("имя клиента длиннее {} байт", kMaxNameBytes));
        }
        peer.name = above->text;
      }
      config_.peers.push_back(std::move(peer));
      section_ = Section::kPeer;
      return {};
    }
    return Fault(number, fmt::format("unknown section [{}]", Shown(name)),
                 fmt::format("неизвестный раздел [{}]", Shown(name)));
  }

  std::expected<void, WgQuickError> ReadSetting(int number, std::string_view text) {
    // Only the first "=" separates key and value, so the "=" that ends a base64 key stays in the
    // value.
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos || Trim(text.substr(0, eq)).empty()) {
      return Fault(number, fmt::format("expected \"Key = value\": {}", Shown(text)),
                   fmt::format("ожидается «Ключ = значение»: {}", Shown(text)));
    }
    const std::string_view key = Trim(text.substr(0, eq));
    const std::string_view value = Trim(text.substr(eq + 1));
    if (section_ == Section::kNone) {
      return Fault(number, fmt::format("{} stands before any section", Shown(key)),
                   fmt::format("{} стоит вне раздела", Shown(key)));
    }
    const bool in_interface = section_ == Section::kInterface;
    const std::string_view section = in_interface ? "[Interface]" : "[Peer]";
    const KeySpec* spec = Find(in_interface, key);
    if (spec == nullptr) {
      return Fault(number, fmt::format("unknown key {} in {}", Shown(key), section),
                   fmt::format("неизвестный ключ {} в разделе {}", Shown(key), section));
    }
    const bool repeatable =
        spec->kind == Kind::kAddresses || spec->kind == Kind::kDns || spec->kind == Kind::kHook;
    // The table's spelling goes into the set, not the file's, so "mtu" followed by "MTU" is a
    // duplicate. Repeatable keys are inserted as well, but the failed insert is ignored for them.
    if (!seen_.insert(std::string(spec->name)).second && !repeatable) {
      return Fault(number, fmt::format("{} is given twice in {}", spec->name, section),
                   fmt::format("{} задан дважды в разделе {}", spec->name, section));
    }
    if (value.empty()) {
      return Fault(number, fmt::format("{} has no value", spec->name),
                   fmt::format("у {} нет значения", spec->name));
    }
    // Check must pass before Store runs, because Store converts the port without testing the
    // result.
    if (auto checked = Check(number, *spec, value); !checked) return checked;
    Store(number, *spec, value, in_interface);
    return {};
  }

  static const KeySpec* Find(bool in_interface, std::string_view key) {
    // A generic lambda because the two tables differ in length and so in type. The returned
    // pointer stays valid, as the tables live as long as the program.
    auto find = [&](const auto& keys) -> const KeySpec* {
      for (const auto& spec : keys) {
        if (SameWord(spec.name, key)) return &spec;
      }
      return nullptr;
    };
    return in_interface ? find(kInterfaceKeys) : find(kPeerKeys);
  }

  static std::expected<void, WgQuickError> Check(int number, const KeySpec& spec,
                                                 std::string_view value) {
    const std::string shown = Shown(value);
    switch (spec.kind) {
      case Kind::kKey:
        if (IsWireGuardKey(value)) return {};
        // Unlike the faults for addresses, ports and numbers, this one leaves out the value, so
        // the text of a private or preshared key does not end up in the message.
        return Fault(number,
                     fmt::format("{} is not a WireGuard key (base64 of 32 bytes)", spec.name),
                     fmt::format("{} — не ключ WireGuard (base64 от 32 байт)", spec.name));
      case Kind::kAddresses:
        for (const auto& entry : ListEntries(value)) {
          if (IsAddressEntry(entry)) continue;
          return Fault(number,
                       fmt::format("{} holds an invalid address: {}", spec.name, Shown(entry)),
                       fmt::format("{}: недопустимый адрес {}", spec.name, Shown(entry)));
        }
        return {};
      case Kind::kPort:
        if (auto port = platform::ParseInt64(value); port && IsValidPort(*port)) return {};
        return Fault(number, fmt::format("ListenPort must be a port from 1 to 65535: {}", shown),
                     fmt::format("ListenPort должен быть портом от 1 до 65535: {}", shown));
      case Kind::kDns:
        // Any text passes, since the length limit applies to all DNS lines joined and is tested in
        // Finish.
        return {};
      case Kind::kNumber:
        if (IsDecimal(value)) return {};
        return Fault(number, fmt::format("{} must be a number: {}", spec.name, shown),
                     fmt::format("{} должен быть числом: {}", spec.name, shown));
      case Kind::kKeepalive:
        // IsDecimal has to come first: an empty optional compares as less than any number, so a
        // failed parse would pass the limit. "70000" has five digits but is refused by the limit.
        if (SameWord(value, "off") || (IsDecimal(value) && platform::ParseInt64(value) <= 65535)) {
          return {};
        }
        return Fault(
            number, fmt::format("PersistentKeepalive must be off or 0 to 65535: {}", shown),
            fmt::format("PersistentKeepalive должен быть off или от 0 до 65535: {}", shown));
      case Kind::kEndpoint:
        if (IsEndpoint(value)) return {};
        return Fault(number, fmt::format("Endpoint must be HOST:PORT: {}", shown),
                     fmt::format("Endpoint должен быть ХОСТ:ПОРТ: {}", shown));
      case Kind::kDropped:
      case Kind::kHook:
        return {};
    }
    return {};
  }

  void Store(int number, const KeySpec& spec, std::string_view value, bool in_interface) {
    const std::string text(value);
    if (!in_interface) {
      // The settings of a peer belong to the last one added, which ReadHeader appended when it
      // entered the section.
      WgQuickPeer& peer = config_.peers.back();
      if (spec.name == "PublicKey") {
        // Plain assignment loses nothing, because ReadSetting has already refused a second
        // PublicKey or PresharedKey in the section.
        peer.public_key = text;
      } else if (spec.name == "PresharedKey") {
        peer.preshared_key = text;
      } else if (spec.kind == Kind::kAddresses) {
        for (auto& entry : ListEntries(value)) peer.allowed_ips.push_back(std::move(entry));
      } else {
        peer.dropped.push_back({number, std::string(spec.name), text});
      }
      return;
    }
    if (spec.name == "PrivateKey") {
      config_.private_key = text;
    } else if (spec.kind == Kind::kAddresses) {
      for (auto& entry : ListEntries(value)) config_.addresses.push_back(std::move(entry));
    } else if (spec.kind == Kind::kPort) {
      config_.listen_port = *platform::ParseInt64(value);
    } else if (spec.kind == Kind::kDns) {
      config_.dns += (config_.dns.empty() ? "" : ", ") + text;
    } else {
      config_.dropped.push_back({number, std::string(spec.name), text});
    }
  }

  std::expected<void, WgQuickError> Finish() {
    if (config_.line == 0) {
      return Fault(0, "not a wg-quick configuration: it has no [Interface] section",
                   "это не конфигурация wg-quick: нет раздела [Interface]");
    }
    auto missing = [](int line, std::string_view section, std::string_view key) {
      return Fault(line, fmt::format("{} has no {}", section, key),
                   fmt::format("в разделе {} нет {}", section, key));
    };
    // Empty text, an empty list and port 0 can stand for "not given" because ReadSetting refuses
    // empty values and Check refuses port 0.
    if (config_.private_key.empty()) return missing(config_.line, "[Interface]", "PrivateKey");
    if (config_.addresses.empty()) return missing(config_.line, "[Interface]", "Address");
    if (config_.listen_port == 0) return missing(config_.line, "[Interface]", "ListenPort");
    if (config_.dns.size() > kMaxDnsBytes) {
      return Fault(config_.line, fmt::format("DNS is longer than {} bytes", kMaxDnsBytes),
                   fmt::format("DNS длиннее {} байт", kMaxDnsBytes));
    }
    // A file without any [Peer] passes, as the loop then has nothing to test.
    for (const auto& peer : config_.peers) {
      if (peer.public_key.empty()) return missing(peer.line, "[Peer]", "PublicKey");
      if (peer.allowed_ips.empty()) return missing(peer.line, "[Peer]", "AllowedIPs");
    }
    return {};
  }

  WgQuickConfig config_;
  Section section_ = Section::kNone;
  std::set<std::string> seen_;      // keys of the current section
  std::optional<Comment> comment_;  // the comment line directly above
};

}  // namespace

std::string ShownText(std::string_view text) {
  constexpr size_t kMax = 40;
  if (text.size() <= kMax) return platform::EscapeControls(text);
  // Steps back while the byte at `cut` continues a UTF-8 character. With one ASCII letter followed
  // by two-byte Cyrillic letters, byte 40 is the second half of a letter, so the cut moves to 39.
  // Escaping follows the cut so that no escape is split, which means the shown text can exceed 40
  // bytes.
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return platform::EscapeControls(text.substr(0, cut)) + "…";
}

bool IsWireGuardKey(std::string_view text) {
  // 32 bytes make ten groups of three and a rest of two, so base64 needs 11 * 4 = 44 characters
  // with one "=" at the end.
  if (text.size() != 44 || !text.ends_with('=')) return false;
  auto bytes = platform::Unbase64(text);
  return bytes && bytes->size() == 32;
}

std::expected<WgQuickConfig, WgQuickError> ParseWgQuick(std::string_view text) {
  return Reader().Read(text);
}

}  // namespace tunlark::database
