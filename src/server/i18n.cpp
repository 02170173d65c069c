/*
 * Chooses Russian or English for a request and makes the English pages out of the Russian ones. A
 * lexer gives each byte of a page a kind, which keeps text entries to readable places and tells
 * how a replacement must be escaped. Translate puts in whole helper functions first, then code
 * entries, then text entries, and lexes again after changes because positions have moved. The
 * finished pages are built once, on first use, into a constant catalogue that the public functions
 * read; the counts of used entries add up over all pages.
 */
#include "server/i18n.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <map>
#include <set>

#include "server/http_util.h"
#include "server/pages.h"

namespace tunlark::server {
namespace {

// ---- Language choice ----

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A q-value as RFC 9110 writes it: 0, 1, or a fraction of up to three digits.
bool ParseQuality(std::string_view text, double& q) {
  // Five characters hold the longest form, such as 0.125. On every failure `q` is left as it was.
  if (text.empty() || text.size() > 5 || (text[0] != '0' && text[0] != '1')) return false;
  if (text.size() > 1) {
    if (text[1] != '.') return false;
    // After a leading 1 only zeros may follow: 1.000 passes, 1.001 does not.
    for (char c : text.substr(2)) {
      if (c < '0' || c > '9' || (text[0] == '1' && c != '0')) return false;
    }
  }
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  q = value;
  return true;
}

// ---- Page lexing ----

// What a byte of a page is part of. Texts are looked for only in the kinds
// that hold words a person reads; code and tag markup are never touched.
enum class Kind : uint8_t {
  kMarkup,
  kText,
  kAttrDouble,
  kAttrSingle,
  kAttrBare,
  kCode,
  kStringSingle,
  kStringDouble,
  kTemplate,
  kComment,
  kStyle,
};

// Comments and styles count as readable too, so Russian words in them are translated like the
// rest.
bool Readable(Kind kind) { return kind != Kind::kMarkup && kind != Kind::kCode; }

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

// Changes ASCII letters only, so the bytes of UTF-8 sequences pass through untouched.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `needle` must be in lower case already, since only `text` is folded. Without a match the result
// is the size of the text, not npos, so a caller can use it directly as the end of a range.
size_t FindNoCase(std::string_view text, std::string_view needle, size_t from) {
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    bool same = true;
    for (size_t k = 0; k < needle.size() && same; ++k) same = Lower(text[i + k]) == needle[k];
    if (same) return i;
  }
  return text.size();
}

// `to` may lie past the end and is cut to the size; `from` must not lie past it.
void Mark(std::vector<Kind>& kinds, size_t from, size_t to, Kind kind) {
  std::fill(kinds.begin() + static_cast<std::ptrdiff_t>(from),
            kinds.begin() + static_cast<std::ptrdiff_t>(std::min(to, kinds.size())), kind);
}

// A slash after one of these starts a regular expression, not a division.
bool RegexMayFollow(char last, std::string_view word) {
  static const std::set<std::string_view> kKeywords = {
      "return", "typeof", "case", "do", "else", "in", "of", "new", "delete", "void", "throw"};
  // After a word a slash divides, unless the word is one of the keywords: "return /x/" starts an
  // expression, "a / b" does not. A closing bracket leaves `word` empty and so means division too.
  if (last == 'a') return kKeywords.contains(word);
  return last == 0 || std::string_view("(,=:[!&|?{};+-*%<>~^").find(last) != std::string_view::npos;
}

// Marks a script in one pass. `in_template` tells whether the position is in the text of a
// template literal; `last` and `word` describe the latest token of code, which decides what a
// slash means.
void LexScript(std::string_view s, size_t begin, size_t end, std::vector<Kind>& kinds) {
  std::vector<int> template_depths;  // brace depth at each open "${"
  int depth = 0;
  bool in_template = false;
  char last = 0;  // 'a' for a word, a number, a literal or a closing bracket
  std::string_view word;
  size_t i = begin;
  while (i < end) {
    char c = s[i];
    if (in_template) {
      // An escape takes both bytes, so that an escaped backtick does not end the template.
      if (c == '\\') {
        Mark(kinds, i, i + 2, Kind::kTemplate);
        i += 2;
      } else if (c == '`') {
        Mark(kinds, i, i + 1, Kind::kCode);
        in_template = false;
        last = 'a';
        word = {};
        ++i;
      } else if (c == '$' && i + 1 < end && s[i + 1] == '{') {
        Mark(kinds, i, i + 2, Kind::kCode);
        // Stores the depth before this brace, then raises it. From depth 0 this stores 0 and goes
        // to 1; an object literal inside goes to 2 and back to 1; the next closing brace finds 0
        // == 1 - 1 and returns to the template.
        template_depths.push_back(depth++);
        in_template = false;
        last = '{';
        i += 2;
      } else {
        Mark(kinds, i, i + 1, Kind::kTemplate);
        ++i;
      }
      continue;
    }
    // Blanks and comments leave `last` and `word` alone, so a slash after "return" and a blank
    // still starts a regular expression.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      Mark(kinds, i, i + 1, Kind::kCode);
      ++i;
    } else if (c == '/' && i + 1 < end && s[i + 1] == '/') {
      size_t stop = std::min(s.find('\n', i), end);
      Mark(kinds, i, stop, Kind::kComment);
      i = stop;
    } else if (c == '/' && i + 1 < end && s[i + 1] == '*') {
      // Cutting to `end` before adding 2 keeps npos from wrapping round when the comment is not
      // closed.
      size_t stop = std::min(s.find("*/", i + 2), end);
      stop = std::min(stop + 2, end);
      Mark(kinds, i, stop, Kind::kComment);
      i = stop;
    } else if (c == '\'' || c == '"') {
      Kind inside = c == '\'' ? Kind::kStringSingle : Kind::kStringDouble;
      // The quotes themselves are code, so a text can match only between them. A line feed also
      // ends the string, so one stray quote does not swallow the rest of the script.
      Mark(kinds, i, i + 1, Kind::kCode);
      size_t j = i + 1;
      while (j < end && s[j] != c && s[j] != '\n') j += s[j] == '\\' ? 2 : 1;
      // An escape as the last byte carries `j` one past `end`.
      j = std::min(j, end);
      Mark(kinds, i + 1, j, inside);
      Mark(kinds, j, j + 1, Kind::kCode);
      i = j + 1;
      last = 'a';
      word = {};
    } else if (c == '`') {
      Mark(kinds, i, i + 1, Kind::kCode);
      in_template = true;
      ++i;
    } else if (c == '/' && RegexMayFollow(last, word)) {
      size_t j = i + 1;
      // Within square brackets a slash does not end the expression, as in /[/]/.
      bool in_class = false;
      while (j < end && s[j] != '\n' && (in_class || s[j] != '/')) {
        if (s[j] == '\\')
          ++j;
        else if (s[j] == '[')
          in_class = true;
        else if (s[j] == ']')
          in_class = false;
        ++j;
      }
      // Steps over the closing slash; the flags that follow belong to the same token.
      ++j;
      while (j < end && IsWordChar(s[j])) ++j;
      j = std::min(j, end);
      Mark(kinds, i, j, Kind::kCode);
      i = j;
      last = 'a';
      word = {};
    } else if (IsWordChar(c)) {
      size_t j = i;
      while (j < end && IsWordChar(s[j])) ++j;
      Mark(kinds, i, j, Kind::kCode);
      word = s.substr(i, j - i);
      last = 'a';
      i = j;
    } else {
      Mark(kinds, i, i + 1, Kind::kCode);
      if (c == '{') {
        ++depth;
      } else if (c == '}') {
        if (!template_depths.empty() && template_depths.back() == depth - 1) {
          template_depths.pop_back();
          in_template = true;
        }
        --depth;
      }
      // A closing bracket is stored like a finished value, so the slash in "(a + b) / 2" divides.
      last = (c == ')' || c == ']' || c == '}') ? 'a' : c;
      word = {};
      ++i;
    }
  }
}

// The kind of every byte of an HTML page with its inline scripts and styles.
std::vector<Kind> Lex(std::string_view s) {
  // Everything is text until a branch below marks it otherwise, so for text the loop only has to
  // move on.
  std::vector<Kind> kinds(s.size(), Kind::kText);
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    if (s.compare(i, 4, "<!--") == 0) {
      size_t stop = std::min(s.find("-->", i + 4), n);
      Mark(kinds, i, i + 4, Kind::kMarkup);
      Mark(kinds, i + 4, stop, Kind::kComment);
      Mark(kinds, stop, stop + 3, Kind::kMarkup);
      i = std::min(stop + 3, n);
      continue;
    }
    // A "<" opens a tag only before a letter, "/" or "!"; in "a < b" it stays text.
    if (s[i] != '<' || i + 1 >= n ||
        !(std::isalpha(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '/' ||
          s[i + 1] == '!')) {
      ++i;  // text
      continue;
    }
    size_t j = i + 1;
    const bool closing = s[j] == '/';
    if (closing) ++j;
    size_t name_start = j;
    while (j < n && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '-')) ++j;
    // Kept in lower case, so that SCRIPT is recognised as well. For a doctype the name is empty,
    // because the "!" ends it at once.
    std::string name;
    for (char c : s.substr(name_start, j - name_start)) name += Lower(c);
    Mark(kinds, i, j, Kind::kMarkup);
    while (j < n && s[j] != '>') {
      // Attribute names and blanks are markup; only what follows an equals sign can be a readable
      // value.
      if (s[j] != '=') {
        Mark(kinds, j, j + 1, Kind::kMarkup);
        ++j;
        continue;
      }
      Mark(kinds, j, j + 1, Kind::kMarkup);
      ++j;
      while (j < n && (s[j] == ' ' || s[j] == '\n' || s[j] == '\t')) ++j;
      if (j < n && (s[j] == '"' || s[j] == '\'')) {
        // The value runs to the same quote that opened it, so a ">" inside does not end the tag.
        // An onclick value is marked as an attribute here, not as script.
        size_t stop = std::min(s.find(s[j], j + 1), n);
        Mark(kinds, j, j + 1, Kind::kMarkup);
        Mark(kinds, j + 1, stop, s[j] == '"' ? Kind::kAttrDouble : Kind::kAttrSingle);
        Mark(kinds, stop, stop + 1, Kind::kMarkup);
        j = stop + 1;
      } else {
        size_t stop = j;
        while (stop < n && s[stop] != ' ' && s[stop] != '>' && s[stop] != '\n') ++stop;
        Mark(kinds, j, stop, Kind::kAttrBare);
        j = stop;
      }
    }
    Mark(kinds, j, j + 1, Kind::kMarkup);
    i = std::min(j + 1, n);
    if (!closing && (name == "script" || name == "style")) {
      // The content of a script or style runs to its closing tag, whatever "<" it holds. That
      // closing tag is left to the next round, which marks it as markup.
      size_t stop = FindNoCase(s, "</" + name, i);
      if (name == "script") {
        LexScript(s, i, stop, kinds);
      } else {
        Mark(kinds, i, stop, Kind::kStyle);
      }
      i = stop;
    }
  }
  return kinds;
}

// ---- Cyrillic ----

// The code point that starts at `at` when it is a Cyrillic letter.
bool CyrillicAt(std::string_view s, size_t at) {
  // A position at or past the end is simply false, which WholeWords relies on when a match ends
  // the text. Continuation bytes, 0x80 to 0xBF, lie outside the range of lead bytes, so
  // HasCyrillic can try every byte.
  if (at + 1 >= s.size()) return false;
  unsigned char lead = static_cast<unsigned char>(s[at]);
  return lead >= 0xD0 && lead <= 0xD3;  // U+0400 to U+04FF
}

bool HasCyrillic(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (CyrillicAt(s, i)) return true;
  }
  return false;
}

// The start of the code point that ends just before `at`.
size_t PreviousCodePoint(std::string_view s, size_t at) {
  // `at` must be above 0. For a two-byte letter that ends just before 6, this goes from 5 back to
  // its lead byte at 4.
  size_t i = at - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// A fragment stands for whole words: no Cyrillic letter touches it on
// either side where it begins or ends with one.
bool WholeWords(std::string_view s, size_t at, std::string_view key) {
  // The key "дом" is refused in "домой", where a letter follows, and accepted in "дом.". A key
  // that begins or ends with a digit or sign is not checked on that side.
  if (CyrillicAt(key, 0) && at > 0 && CyrillicAt(s, PreviousCodePoint(s, at))) return false;
  // Needs a key that is not empty; ParseTexts drops entries without a Russian side.
  size_t last = PreviousCodePoint(key, key.size());
  if (CyrillicAt(key, last) && CyrillicAt(s, at + key.size())) return false;
  return true;
}

// The English text as it must stand where the Russian one stood.
std::string Escaped(std::string_view english, Kind kind) {
  // Escapes only what would end the surrounding string or attribute, or end or open code in a
  // template: "Don't" gets a backslash in a single-quoted string and stays as it is in a
  // double-quoted one. Backslashes, ampersands and angle brackets pass unchanged, so the table
  // must hold them as the page needs them.
  std::string out;
  for (size_t i = 0; i < english.size(); ++i) {
    char c = english[i];
    if (kind == Kind::kStringSingle && c == '\'') {
      out += "\\'";
    } else if (kind == Kind::kStringDouble && c == '"') {
      out += "\\\"";
    } else if (kind == Kind::kTemplate &&
               (c == '`' || (c == '$' && i + 1 < english.size() && english[i + 1] == '{'))) {
      out += '\\';
      out += c;
    } else if (kind == Kind::kAttrDouble && c == '"') {
      out += "&quot;";
    } else if (kind == Kind::kAttrSingle && c == '\'') {
      out += "&#39;";
    } else {
      out += c;
    }
  }
  return out;
}

// ---- The table ----

std::string Unescape(std::string_view field, bool& ok) {
  // `ok` is only ever cleared, never set, so one flag can cover both sides of a line. An unknown
  // escape or a single backslash at the end clears it.
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out += field[i];
      continue;
    }
    if (i + 1 >= field.size()) {
      ok = false;
      return out;
    }
    char next = field[++i];
    if (next == 'n')
      out += '\n';
    else if (next == 't')
      out += '\t';
    else if (next == '\\')
      out += '\\';
    else
      ok = false;
  }
  return out;
}

// The span of the function starting at `at` ("function NAME(" in code):
// through the brace that closes its body.
size_t FunctionEnd(std::string_view s, const std::vector<Kind>& kinds, size_t at) {
  // The parameter list is passed first, so that braces in a destructured parameter are not taken
  // for the body. Braces in strings and comments are not code and do not count. The result is one
  // past the closing brace, or npos when the body does not close.
  size_t i = s.find('(', at);
  int parens = 0;
  for (; i < s.size(); ++i) {
    if (kinds[i] != Kind::kCode) continue;
    if (s[i] == '(') ++parens;
    if (s[i] == ')' && --parens == 0) break;
  }
  int braces = 0;
  for (; i < s.size(); ++i) {
    if (kinds[i] != Kind::kCode) continue;
    if (s[i] == '{') ++braces;
    if (s[i] == '}' && --braces == 0) return i + 1;
  }
  return std::string_view::npos;
}

size_t FindFunctionStart(std::string_view s, const std::vector<Kind>& kinds,
                         std::string_view name) {
  const std::string head = fmt::format("function {}(", name);
  for (size_t at = s.find(head); at != std::string_view::npos; at = s.find(head, at + 1)) {
    // Passes over a match inside a string or comment, or at the tail of a longer word. The
    // position is that of "function", so an "async" before it is not part of the span.
    if (kinds[at] == Kind::kCode && (at == 0 || !IsWordChar(s[at - 1]))) return at;
  }
  return std::string_view::npos;
}

}  // namespace

bool PrefersEnglish(std::string_view accept_language) {
  // Keeps the highest q of each language and the place where it first stood.
  // "ru;q=0.8,en-US;q=0.9" compares 0.9 with 0.8 and gives true; "en,ru" is a tie that the earlier
  // place decides; a header that names neither gives false.
  double best[2] = {0, 0};  // English, Russian
  size_t first[2] = {SIZE_MAX, SIZE_MAX};
  size_t position = 0;
  while (!accept_language.empty()) {
    size_t comma = accept_language.find(',');
    std::string_view item = accept_language.substr(0, comma);
    accept_language = comma == std::string_view::npos ? "" : accept_language.substr(comma + 1);
    std::string_view range = Trim(item.substr(0, item.find(';')));
    double q = 1;
    bool valid = true;
    for (size_t semi = item.find(';'); semi != std::string_view::npos;) {
      size_t next = item.find(';', semi + 1);
      // For the last parameter `next` is npos; the length is then a huge number, which substr cuts
      // to what is left.
      std::string_view param = Trim(item.substr(semi + 1, next - semi - 1));
      if (param.size() >= 2 && Lower(param[0]) == 'q' && param[1] == '=') {
        // A malformed q makes the whole item count for nothing instead of leaving it at 1.
        valid = ParseQuality(param.substr(2), q);
      }
      semi = next;
    }
    std::string primary;
    // Only the part before the first hyphen counts: en-US and en-GB both give "en".
    for (char c : range.substr(0, range.find('-'))) primary += Lower(c);
    int which = primary == "en" ? 0 : primary == "ru" ? 1 : -1;
    // Strictly greater, so a repeat with the same q keeps the earlier place, and an item with q=0
    // is never recorded.
    if (valid && which >= 0 && q > best[which]) {
      best[which] = q;
      first[which] = position;
    }
    ++position;
  }
  return best[0] > 0 && (best[0] > best[1] || (best[0] == best[1] && first[0] < first[1]));
}

LanguageChoice ChooseLanguage(const httplib::Request& req) {
  // Any other value of the cookie is ignored and the header decides. The second member is true
  // only when the cookie made the choice.
  if (auto cookie = CookieValue(req, "lang")) {
    if (*cookie == "en") return {Language::kEnglish, true};
    if (*cookie == "ru") return {Language::kRussian, true};
  }
  const bool english = PrefersEnglish(req.get_header_value("Accept-Language"));
  return {english ? Language::kEnglish : Language::kRussian, false};
}

std::string Fingerprint(std::string_view text) {
  // Mixes in each byte by XOR and a multiplication that wraps at 64 bits. The values are stored in
  // en.js, so any change here makes them all stale. Leading zeros keep the result at 16 digits,
  // the length ParseTexts checks.
  uint64_t hash = 0xcbf29ce484222325ULL;
  // Taken as unsigned char, so that bytes above 0x7F are not sign-extended before the XOR.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", hash);
}

namespace {

// `kinds` must describe `page` byte for byte. The result is a view into `page`, empty when the
// function is not there or does not close.
std::string_view FunctionIn(std::string_view page, const std::vector<Kind>& kinds,
                            std::string_view name) {
  size_t at = FindFunctionStart(page, kinds, name);
  if (at == std::string_view::npos) return {};
  size_t end = FunctionEnd(page, kinds, at);
  if (end == std::string_view::npos) return {};
  return page.substr(at, end - at);
}

}  // namespace

std::string_view FindFunction(std::string_view page, std::string_view name) {
  // The page is lexed as HTML, so only a function inside a script element is found.
  return FunctionIn(page, Lex(page), name);
}

Texts ParseTexts(std::string_view table, std::string_view helpers) {
  Texts texts;
  std::set<std::string> seen;
  int line_number = 0;
  while (!table.empty()) {
    // Counted before blank and "#" lines are skipped, so that messages name the true line of the
    // table.
    ++line_number;
    size_t newline = table.find('\n');
    std::string_view line = table.substr(0, newline);
    table = newline == std::string_view::npos ? "" : table.substr(newline + 1);
    if (line.empty() || line.front() == '#') continue;
    TextEntry entry;
    entry.line = line_number;
    if (line.starts_with("code\t")) {
      entry.code = true;
      line.remove_prefix(5);
    }
    size_t tab = line.find('\t');
    // Once a "code" prefix is off, exactly one tab may be left. A tab within a text is written as
    // an escape and decoded only after this split.
    bool ok = tab != std::string_view::npos && line.find('\t', tab + 1) == std::string_view::npos;
    if (ok) {
      entry.russian = Unescape(line.substr(0, tab), ok);
      entry.english = Unescape(line.substr(tab + 1), ok);
    }
    if (!ok || entry.russian.empty() || entry.english.empty()) {
      texts.problems.push_back(fmt::format("en.tsv:{}: not \"Russian<TAB>English\"", line_number));
      continue;
    }
    // Cyrillic on the Russian side means at least two bytes, which the index in Translate needs.
    // None on the English side means that no entry can match wholly inside a replacement.
    if (!HasCyrillic(entry.russian) || HasCyrillic(entry.english)) {
      texts.problems.push_back(
          fmt::format("en.tsv:{}: the Russian side needs Cyrillic, the English none", line_number));
      continue;
    }
    // Text and code entries share this set, so a Russian side may stand only once in the whole
    // table.
    if (!seen.insert(entry.russian).second) {
      texts.problems.push_back(fmt::format("en.tsv:{}: \"{}\" twice", line_number, entry.russian));
      continue;
    }
    texts.entries.push_back(std::move(entry));
  }
  // Each helper follows a line "// replaces NAME FINGERPRINT".
  std::vector<Kind> kinds(helpers.size(), Kind::kCode);
  // The script is lexed once from its start, and each helper below gets the text and the kinds cut
  // at the same byte, so that the two still line up.
  LexScript(helpers, 0, helpers.size(), kinds);
  constexpr std::string_view kMarker = "// replaces ";
  for (size_t at = helpers.find(kMarker); at != std::string_view::npos;
       at = helpers.find(kMarker, at + 1)) {
    size_t eol = std::min(helpers.find('\n', at), helpers.size());
    std::string_view rest = helpers.substr(at + kMarker.size(), eol - at - kMarker.size());
    size_t space = rest.find(' ');
    HelperFunction helper;
    helper.name = std::string(rest.substr(0, space));
    helper.fingerprint = space == std::string_view::npos ? "" : std::string(rest.substr(space + 1));
    std::string_view source =
        FunctionIn(helpers.substr(eol),
                   std::vector<Kind>(kinds.begin() + static_cast<std::ptrdiff_t>(eol), kinds.end()),
                   helper.name);
    // A missing fingerprint reads as empty and fails the length check; a function that is absent
    // below its marker, or not closed, gives an empty source.
    if (source.empty() || helper.fingerprint.size() != 16 || HasCyrillic(source)) {
      texts.problems.push_back(fmt::format("en.js: no English helper for \"{}\"", rest));
      continue;
    }
    helper.source = std::string(source);
    texts.helpers.push_back(std::move(helper));
  }
  return texts;
}

std::string Translate(std::string_view page, const Texts& texts, TextUses& uses) {
  // resize keeps the counts already there, so one TextUses can gather them over several pages.
  uses.entries.resize(texts.entries.size());
  uses.helpers.resize(texts.helpers.size());
  std::string text(page);

  // Helpers first: their Russian bodies go as a whole.
  for (size_t h = 0; h < texts.helpers.size(); ++h) {
    const auto& helper = texts.helpers[h];
    // Made anew for each helper, because a replacement shifts all the bytes after it.
    const auto kinds = Lex(text);
    size_t at = FindFunctionStart(text, kinds, helper.name);
    // A page need not contain every helper, so an absent one is not reported.
    if (at == std::string_view::npos) continue;
    size_t end = FunctionEnd(text, kinds, at);
    if (end == std::string_view::npos) continue;
    std::string_view russian = std::string_view(text).substr(at, end - at);
    if (Fingerprint(russian) != helper.fingerprint) {
      // Written for another version of the function: keep the page's own,
      // whose Russian then shows (and fails the tests).
      uses.problems.push_back(
          fmt::format("en.js: {} changed in the page, now {}", helper.name, Fingerprint(russian)));
      continue;
    }
    text.replace(at, end - at, helper.source);
    ++uses.helpers[h];
  }

  // Code entries: exact source, replaced as it stands.
  for (size_t e = 0; e < texts.entries.size(); ++e) {
    const auto& entry = texts.entries[e];
    if (!entry.code) continue;
    // Goes on behind the inserted English, so an entry does not search its own replacement.
    // Neither kinds nor word borders are checked for code entries.
    for (size_t at = text.find(entry.russian); at != std::string::npos;
         at = text.find(entry.russian, at + entry.english.size())) {
      text.replace(at, entry.russian.size(), entry.english);
      ++uses.entries[e];
    }
  }

  // Text entries, longest first at each place.
  std::map<uint16_t, std::vector<size_t>> by_start;
  // Indexed by the first two bytes, which hold one Cyrillic letter: "С" is D0 A1 and gives the key
  // 0xD0A1. The loop below then tries only entries that can start at its position.
  for (size_t e = 0; e < texts.entries.size(); ++e) {
    const auto& russian = texts.entries[e].russian;
    if (texts.entries[e].code || russian.size() < 2) continue;
    by_start[static_cast<uint16_t>((static_cast<unsigned char>(russian[0]) << 8) |
                                   static_cast<unsigned char>(russian[1]))]
        .push_back(e);
  }
  for (auto& [start, list] : by_start) {
    // With "Сохранить всё" ahead of "Сохранить" the longer phrase wins where both match; equal
    // lengths keep the order of the table.
    std::stable_sort(list.begin(), list.end(), [&](size_t a, size_t b) {
      return texts.entries[a].russian.size() > texts.entries[b].russian.size();
    });
  }
  // Lexed after the helpers and code entries are in. From here on `text` stays unchanged and the
  // result grows in `out`, so kinds and positions keep matching.
  const auto kinds = Lex(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const std::vector<size_t>* candidates = nullptr;
    if (Readable(kinds[i]) && i + 1 < text.size()) {
      auto it = by_start.find(static_cast<uint16_t>((static_cast<unsigned char>(text[i]) << 8) |
                                                    static_cast<unsigned char>(text[i + 1])));
      if (it != by_start.end()) candidates = &it->second;
    }
    bool replaced = false;
    for (size_t e : candidates ? *candidates : std::vector<size_t>{}) {
      const auto& entry = texts.entries[e];
      const size_t length = entry.russian.size();
      if (text.compare(i, length, entry.russian) != 0) continue;
      // The match must lie within one kind, so an entry cannot reach across a quote or a tag. The
      // comparison above has already shown that the range lies within the text.
      if (!std::all_of(kinds.begin() + static_cast<std::ptrdiff_t>(i),
                       kinds.begin() + static_cast<std::ptrdiff_t>(i + length),
                       [&](Kind k) { return k == kinds[i]; })) {
        continue;
      }
      // Looks at the neighbours in `text`, not in `out`, so a word that has just been translated
      // still counts as Cyrillic beside this one.
      if (!WholeWords(text, i, entry.russian)) continue;
      out += Escaped(entry.english, kinds[i]);
      ++uses.entries[e];
      i += length;
      replaced = true;
      break;
    }
    if (!replaced) out += text[i++];
  }

  constexpr std::string_view kRussianRoot = "<html lang=\"ru\">";
  // Only the first root tag in exactly this spelling is changed.
  if (size_t at = out.find(kRussianRoot); at != std::string::npos) {
    out.replace(at, kRussianRoot.size(), "<html lang=\"en\">");
  }
  return out;
}

namespace {

// Where each page offers the switch, and where it sends the browser back.
struct SwitchPlace {
  std::string_view key;
  std::string_view after;  // the switch goes right after this text
  // The path that goes into the link as {3}, its "next" parameter.
  std::string_view next;
  std::string_view markup;  // {0} the language to switch to, {1} its label, {2} title
};

constexpr std::string_view kHeaderSwitch =
    "    <a href=\"/lang?set={0}&amp;next={3}\" class=\"btn btn-secondary btn-sm\" "
    "hreflang=\"{0}\" title=\"{2}\" id=\"lang-switch\">🌐 {1}</a>\n";
constexpr std::string_view kLoginSwitch =
    "        <p style=\"text-align: center; margin-top: 20px; font-size: 14px;\"><a "
    "href=\"/lang?set={0}&amp;next={3}\" hreflang=\"{0}\" title=\"{2}\" id=\"lang-switch\" "
    "style=\"color: #667eea;\">🌐 {1}</a></p>\n";

constexpr std::array<SwitchPlace, 3> kSwitchPlaces = {{
    {"templates/index.html", "<div class=\"header-actions\">\n", "/", kHeaderSwitch},
    {"templates/login.html", "</form>\n", "/login", kLoginSwitch},
    {"templates/login_code.html", "</form>\n", "/login/code", kLoginSwitch},
}};

std::string WithSwitch(std::string page, std::string_view key, Language language) {
  for (const auto& place : kSwitchPlaces) {
    if (place.key != key) continue;
    // English pages are searched after translation, so `after` must be a text that translation
    // leaves alone. A page without it is returned with no switch.
    size_t at = page.find(place.after);
    if (at == std::string::npos) break;
    // The switch offers the other language: an English page gets "set=ru" and the label RU.
    const bool english = language == Language::kEnglish;
    std::string markup =
        fmt::format(fmt::runtime(place.markup), english ? "ru" : "en", english ? "RU" : "EN",
                    english ? "Switch to Russian" : "Switch to English", place.next);
    page.insert(at + place.after.size(), markup);
  }
  return page;
}

struct Variants {
  std::shared_ptr<const KeptBody> russian;  // the very body the pages are kept in
  std::shared_ptr<const KeptBody> russian_switch;
  // Made with the switch whatever the caller asks for.
  std::shared_ptr<const KeptBody> english;
};

struct Catalogue {
  Texts texts;
  TextUses uses;
  // The keys are views, so the strings they point to must live as long as the catalogue.
  std::map<std::string_view, Variants> pages;
};

std::string_view TextFile(std::string_view key) {
  const auto& files = EmbeddedTexts();
  auto it = files.find(key);
  return it == files.end() ? std::string_view() : it->second;
}

const Catalogue& TheCatalogue() {
  // A static local is initialised once even when several threads arrive together: the first builds
  // all the pages and the others wait. Nothing changes it afterwards, so reading needs no lock.
  static const Catalogue catalogue = [] {
    Catalogue c;
    c.texts = ParseTexts(TextFile("templates/i18n/en.tsv"), TextFile("templates/i18n/en.js"));
    for (const auto& [key, page] : EmbeddedPages()) {
      Variants v;
      v.russian = KeptEmbedded(key);
      v.russian_switch = std::make_shared<const KeptBody>(
          WithSwitch(std::string(page), key, Language::kRussian), kFixedBrotliQuality);
      // The switch goes in after Translate, so its markup is not translated itself. Passing the
      // same `c.uses` for each page is what adds the counts up.
      v.english = std::make_shared<const KeptBody>(
          WithSwitch(Translate(page, c.texts, c.uses), key, Language::kEnglish),
          kFixedBrotliQuality);
      c.pages.emplace(key, std::move(v));
    }
    return c;
  }();
  return catalogue;
}

}  // namespace

const Texts& EnglishTexts() { return TheCatalogue().texts; }
const TextUses& EnglishUses() { return TheCatalogue().uses; }

std::shared_ptr<const KeptBody> LocalizedPage(std::string_view key, Language language,
                                              bool with_switch) {
  const auto& pages = TheCatalogue().pages;
  auto it = pages.find(key);
  // A key that is not an embedded page gives null, which the caller has to expect.
  if (it == pages.end()) return nullptr;
  // `with_switch` matters for Russian only, since English has a single variant.
  if (language == Language::kEnglish) return it->second.english;
  return with_switch ? it->second.russian_switch : it->second.russian;
}

}  // namespace tunlark::server
