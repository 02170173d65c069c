#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/kept_body.h"

namespace tunlark::server {

// The pages are written in Russian; the English pages are made from them
// once per process with the table of texts in templates/i18n/en.tsv and
// the helper functions of templates/i18n/en.js.
enum class Language { kRussian, kEnglish };

struct LanguageChoice {
  Language language = Language::kRussian;
  // The browser sent a "lang" cookie of ours: it has switched once, so the
  // page offers the switch again.
  bool chosen = false;
};

// The "lang" cookie when it names one of the two; otherwise English when
// Accept-Language prefers it to Russian, else Russian.
LanguageChoice ChooseLanguage(const httplib::Request& req);
bool PrefersEnglish(std::string_view accept_language);

// One entry of the table: a Russian fragment as it stands in a page and its
// English text. A code entry replaces source text verbatim (for the few
// expressions that need English grammar); a text entry matches only inside
// markup text, attribute values, string literals and comments, and its
// English is escaped for the quote of the literal or attribute it lands in.
struct TextEntry {
  std::string russian;
  std::string english;
  bool code = false;
  int line = 0;
};

// A function of en.js that stands in for the page's function of the same
// name; `fingerprint` is that of the Russian function it was written for.
struct HelperFunction {
  std::string name;
  std::string fingerprint;
  std::string source;
};

struct Texts {
  std::vector<TextEntry> entries;
  std::vector<HelperFunction> helpers;
  std::vector<std::string> problems;
};

Texts ParseTexts(std::string_view table, std::string_view helpers);

// How often each entry and helper took effect, over all pages translated.
struct TextUses {
  std::vector<int> entries;
  std::vector<int> helpers;
  std::vector<std::string> problems;
};

std::string Translate(std::string_view page, const Texts& texts, TextUses& uses);

// The fingerprint a helper records: 16 hexadecimal digits of the text's
// 64-bit FNV-1a hash.
std::string Fingerprint(std::string_view text);

// The source of `function NAME(...) {...}` in the script of `page`, from
// "function" to its closing brace; empty when there is none.
std::string_view FindFunction(std::string_view page, std::string_view name);

// The compiled texts and the uses of their entries over every page.
const Texts& EnglishTexts();
const TextUses& EnglishUses();

// A page in the language chosen, kept with its compressed forms like the
// Russian one; `with_switch` adds the language switch (always there on
// English pages). Null for a key that is no page.
std::shared_ptr<const KeptBody> LocalizedPage(std::string_view key, Language language,
                                              bool with_switch);

}  // namespace tunlark::server
