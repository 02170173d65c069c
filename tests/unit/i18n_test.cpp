/*
 * Checks that each page is served in Russian or English, and that the English is made properly
 * from the Russian template. A request's cookie and Accept-Language header pick the language,
 * LocalizedPage hands out the kept page for it, and ServeEmbeddedPage or a page handler sends it.
 * Translate does the substitution from two parsed tables, texts and JavaScript helper functions,
 * and records in TextUses how often each was used. Some tests run over the real pages and tables,
 * so a template edited without its English fails here; others use small made-up pages.
 */
#include "server/i18n.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "fake_runner.h"
#include "server/handlers.h"
#include "server/pages.h"

namespace tunlark::server {
namespace {

using testing::TempDir;

// The tests that loop over all pages take them from this list, so a new page has to be added here
// to be covered by them.
const std::vector<std::string_view> kPages = {"templates/index.html", "templates/login.html",
                                              "templates/login_code.html", "templates/share.html",
                                              "templates/share_gone.html"};

// An empty argument leaves the header out altogether; it does not send an empty one.
httplib::Request PageRequest(std::string_view accept_language, std::string_view cookie = "") {
  httplib::Request req;
  req.method = "GET";
  req.path = req.target = "/";
  if (!accept_language.empty()) req.headers.emplace("Accept-Language", accept_language);
  if (!cookie.empty()) req.headers.emplace("Cookie", cookie);
  return req;
}

httplib::Response Serve(std::string_view key, const httplib::Request& req) {
  httplib::Response res;
  ServeEmbeddedPage(req, res, key);
  return res;
}

// Every Cyrillic letter left in `page`, with the text around it.
std::vector<std::string> CyrillicLeft(std::string_view page) {
  std::vector<std::string> found;
  // Stopping one byte early leaves room for the second byte of a two-byte UTF-8 letter.
  for (size_t i = 0; i + 1 < page.size(); ++i) {
    unsigned char lead = static_cast<unsigned char>(page[i]);
    // In UTF-8 the lead bytes 0xD0 to 0xD3 cover U+0400 to U+04FF, the Cyrillic block.
    // Continuation bytes lie between 0x80 and 0xBF, so they cannot match.
    if (lead < 0xD0 || lead > 0xD3) continue;
    size_t from = page.rfind('\n', i);
    size_t to = page.find('\n', i);
    from = from == std::string_view::npos ? 0 : from + 1;
    found.emplace_back(page.substr(from, to - from));
    // Jumping to the end of the line reports each line once, however many Cyrillic letters it has.
    i = to == std::string_view::npos ? page.size() : to;
  }
  return found;
}

TEST(Language, AcceptLanguageDecidesBetweenTheTwo) {
  // English needs an accepted "en" tag that outweighs Russian: "ru;q=0.5, en;q=0.8" gives English
  // because 0.8 beats 0.5. Russian is the answer when neither language is named, so "de" and "*"
  // give it. A weight of 0 refuses the language, and a weight above 1 or not a number makes the
  // entry count for nothing. The primary tag must match whole, in any letter case, so "english"
  // does not count.
  struct Case {
    const char* header;
    bool english;
  } cases[] = {
      {"", false},
      {"ru", false},
      {"ru-RU,ru;q=0.9,en-US;q=0.8,en;q=0.7", false},
      {"en-US,en;q=0.9", true},
      {"en", true},
      {"EN-gb", true},
      {"de-DE,de;q=0.9,en;q=0.8", true},  // no Russian at all, English accepted
      {"de", false},
      {"*", false},
      {"en;q=0", false},
      {"en;q=0.5,ru;q=0.8", false},
      {"ru;q=0.5, en;q=0.8", true},
      {"en,ru", true},  // the same weight: the first named wins
      {"ru,en", false},
      {"en;q=2", false},  // not a q-value
      {"en;q=abc,ru;q=0.1", false},
      {"english", false},
      {" en-US ; q=0.9 , ru ; q=0.8", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.english, PrefersEnglish(c.header)) << c.header;
}

TEST(Language, TheCookieWinsOverTheBrowser) {
  // The flag "chosen" is true when the cookie names one of the two languages. An unknown or empty
  // value leaves it false and lets the header decide, so a stale cookie cannot produce a page
  // without a language.
  struct Case {
    const char* accept;
    const char* cookie;
    Language language;
    bool chosen;
  } cases[] = {
      {"ru", "lang=en", Language::kEnglish, true},
      {"en", "lang=ru", Language::kRussian, true},
      {"en", "auth=x; lang=ru", Language::kRussian, true},
      {"en", "lang=fr", Language::kEnglish, false},  // not ours: the browser decides
      {"", "lang=", Language::kRussian, false},
  };
  for (const auto& c : cases) {
    auto choice = ChooseLanguage(PageRequest(c.accept, c.cookie));
    EXPECT_EQ(c.language, choice.language) << c.cookie;
    EXPECT_EQ(c.chosen, choice.chosen) << c.cookie;
  }
}

// Without English asked for, every page is the compiled template, byte for
// byte, whatever else the browser sends.
TEST(Pages, RussianPagesAreTheTemplatesAsTheyStand) {
  for (const char* accept : {"", "ru-RU,ru;q=0.9,en-US;q=0.8,en;q=0.7", "de", "*", "en;q=0"}) {
    for (const char* cookie : {"", "lang=fr", "auth=0123"}) {
      for (auto key : kPages) {
        auto res = Serve(key, PageRequest(accept, cookie));
        EXPECT_EQ(200, res.status) << key;
        // Comparing inside EXPECT_TRUE keeps a failure to the key and headers; EXPECT_EQ would
        // print both whole pages.
        EXPECT_TRUE(res.body == EmbeddedPages().at(key)) << key << " for " << accept << cookie;
        EXPECT_EQ("text/html; charset=utf-8", res.get_header_value("Content-Type"));
        // The reply depends on both request headers, so a cache has to be told even when the page
        // is the plain Russian one. Otherwise it could hand that page to a browser that asked for
        // English.
        EXPECT_EQ("Cookie, Accept-Language", res.get_header_value("Vary")) << key;
      }
    }
  }
}

// The page handlers go through the same choice.
TEST(Pages, TheHandlersServeTheChosenPage) {
  TempDir dir;
  testing::FakeRunner runner;
  platform::Host host = testing::FakeHost(runner, dir.path());
  App app(host);
  httplib::Response ru, en, login;
  HandleIndex(app, PageRequest("ru"), ru);
  HandleIndex(app, PageRequest("en-US,en;q=0.9"), en);
  auto req = PageRequest("en");
  req.path = req.target = "/login";
  HandleLogin(app, req, login);
  EXPECT_TRUE(ru.body == EmbeddedPages().at("templates/index.html"));
  // The request has no cookie, yet the page is compared with the variant for a chosen language.
  // That works because English is one and the same page for both flag values, as
  // EachVariantIsKeptOnce checks.
  EXPECT_EQ(LocalizedPage("templates/index.html", Language::kEnglish, true)->plain(), en.body);
  EXPECT_EQ(LocalizedPage("templates/login.html", Language::kEnglish, true)->plain(), login.body);
  EXPECT_EQ("no-store", en.get_header_value("Cache-Control"));
  EXPECT_EQ("Cookie, Accept-Language", en.get_header_value("Vary"));
}

// A Russian page that was switched to keeps the template and adds only the
// switch (to English).
TEST(Pages, ARussianPageAfterASwitchOffersEnglish) {
  for (auto key : {"templates/index.html", "templates/login.html", "templates/login_code.html"}) {
    auto res = Serve(key, PageRequest("", "lang=ru"));
    std::smatch found;
    ASSERT_TRUE(
        std::regex_search(res.body, found, std::regex(" *<[pa] [^\n]*id=\"lang-switch\"[^\n]*\n")))
        << key;
    // The link stands in an HTML attribute, so its "&" is written as "&amp;".
    EXPECT_NE(std::string::npos, found.str().find("href=\"/lang?set=en&amp;next=/")) << key;
    // The match holds iterators into res.body, so the line is cut out of a copy. What remains must
    // be the template again, which proves that the switch is the only addition.
    std::string without = res.body;
    without.erase(found.position(), found.length());
    EXPECT_TRUE(without == EmbeddedPages().at(key)) << key;
  }
  // Pages without a place for it stay as they are.
  EXPECT_TRUE(Serve("templates/share.html", PageRequest("", "lang=ru")).body ==
              EmbeddedPages().at("templates/share.html"));
}

// Each variant is one kept body, compressed once for all its replies; the
// Russian page is the very one kept for the pages anyway.
TEST(Pages, EachVariantIsKeptOnce) {
  for (auto key : kPages) {
    // These compare pointers and not texts: equal pages built twice would fail. Russian without a
    // choice made is the same object that KeptEmbedded returns.
    EXPECT_EQ(KeptEmbedded(key), LocalizedPage(key, Language::kRussian, false)) << key;
    EXPECT_EQ(LocalizedPage(key, Language::kEnglish, true),
              LocalizedPage(key, Language::kEnglish, false))
        << key;
    EXPECT_EQ(LocalizedPage(key, Language::kRussian, true),
              LocalizedPage(key, Language::kRussian, true))
        << key;
  }
  // An unknown key gives a null pointer, so a caller with a key of uncertain origin has to check
  // before using the result.
  EXPECT_EQ(nullptr, LocalizedPage("templates/none.html", Language::kEnglish, true));
}

TEST(Pages, EnglishPagesHaveNoRussianLeft) {
  for (auto key : kPages) {
    const std::string& page = LocalizedPage(key, Language::kEnglish, true)->plain();
    // Each leftover line becomes a failure of its own, so one run lists everything that still
    // needs a translation.
    for (const auto& line : CyrillicLeft(page))
      ADD_FAILURE() << key << ": no English for: " << line;
    EXPECT_NE(std::string::npos, page.find("<html lang=\"en\">")) << key;
  }
  // The share pages are left out because they have no place for the switch.
  for (auto key : {"templates/index.html", "templates/login.html", "templates/login_code.html"}) {
    EXPECT_NE(std::string::npos, LocalizedPage(key, Language::kEnglish, true)
                                     ->plain()
                                     .find("href=\"/lang?set=ru&amp;next=/"))
        << key;
  }
}

TEST(Pages, EveryEnglishTextIsWellFormedAndUsed) {
  const Texts& texts = EnglishTexts();
  const TextUses& uses = EnglishUses();
  for (const auto& problem : texts.problems) ADD_FAILURE() << problem;
  for (const auto& problem : uses.problems) ADD_FAILURE() << problem;
  // The two lists run in parallel, entry i of one counting the uses of entry i of the other. The
  // loop below indexes both, so a difference in size has to end the test here.
  ASSERT_EQ(texts.entries.size(), uses.entries.size());
  for (size_t i = 0; i < texts.entries.size(); ++i) {
    // A count of zero points to a line in en.tsv whose Russian text was changed or removed in the
    // templates. The line number in the message leads to it.
    EXPECT_GT(uses.entries[i], 0) << "en.tsv:" << texts.entries[i].line << ": \""
                                  << texts.entries[i].russian << "\" is in no page";
  }
  for (size_t i = 0; i < texts.helpers.size(); ++i) {
    EXPECT_GT(uses.helpers[i], 0) << "en.js: " << texts.helpers[i].name << " is in no page";
  }
  // The loops above pass without checking anything when a table is empty, so a minimum size is
  // asked for as well.
  EXPECT_GT(texts.entries.size(), 100u);
  EXPECT_FALSE(texts.helpers.empty());
}

// The scripts of the English pages still parse (and so do the Russian ones,
// which shows the check works).
TEST(Pages, EnglishScriptsParse) {
  // The shell returns non-zero when node cannot be run; the test is then skipped and does not
  // fail.
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no node";
  TempDir dir;
  for (auto key : kPages) {
    for (Language language : {Language::kRussian, Language::kEnglish}) {
      const std::string& page = LocalizedPage(key, language, true)->plain();
      std::string scripts;
      for (size_t at = page.find("<script>"); at != std::string::npos;
           at = page.find("<script>", at + 1)) {
        size_t end = page.find("</script>", at);
        // The offset 8 is the length of "<script>". The added ";" and line feed keep the end of
        // one script from running into the start of the next when all of them are checked as one
        // file.
        scripts += page.substr(at + 8, end - at - 8) + ";\n";
      }
      auto file = dir.path() / "page.js";
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before node reads it.
      std::ofstream(file) << scripts;
      std::string command = "node --check " + file.string() + " 2>&1";
      EXPECT_EQ(0, std::system(command.c_str()))
          << key << (language == Language::kEnglish ? " (English)" : " (Russian)");
    }
  }
}

// The rules of the substitution on a small page of every context.
TEST(Translate, EachPlaceGetsItsEnglishInItsOwnQuoting) {
  // A text line is Russian, a tab and English. A line that starts with "code" replaces a piece of
  // JavaScript as it stands, without quoting. In the table a doubled backslash means one
  // backslash, so the last line matches a script that has backslash and "n" inside a string.
  Texts texts = ParseTexts(
      "# comment\n"
      "Да\tYes, it's \"so\"\n"
      "Порт\tPort\n"
      "Порты\tPorts\n"
      "code\tn + ' штук'\tn + (n === 1 ? ' piece' : ' pieces')\n"
      "Только\\\\nтак\tOnly\\\\nso\n",
      "// replaces plural 0000000000000000\nfunction plural(n) { return n; }\n");
  ASSERT_TRUE(texts.problems.empty()) << texts.problems[0];
  // The quote in the regular expression must not be taken for the start of a string, or everything
  // after it would be read in the wrong context. "Порты" has to win over the shorter "Порт", while
  // "Портал" and the identifier "Да1" only contain an entry and stay as they are.
  const std::string page =
      "<html lang=\"ru\"><p title=\"Да\" data-x='Да'>Да Порты Порт Портал</p>\n"
      "<script>\n"
      "const re = /'/g; // Да\n"
      "const Да1 = 'Да'; const b = \"Да\"; const t = `Да ${ 'Да' }`;\n"
      "const c = n + ' штук'; alert('Только\\nтак');\n"
      "function plural(n) { return n + 'шт'; }\n"
      "</script>";
  TextUses uses;
  std::string english = Translate(page, texts, uses);
  // The same English gets different escapes by place: &quot; or &#39; in an attribute, depending
  // on its quotes, and a backslash before the quote that delimits a script string. Page text,
  // comments and template literals take it unchanged.
  EXPECT_EQ(
      "<html lang=\"en\"><p title=\"Yes, it's &quot;so&quot;\" data-x='Yes, it&#39;s \"so\"'>"
      "Yes, it's \"so\" Ports Port Портал</p>\n"
      "<script>\n"
      "const re = /'/g; // Yes, it's \"so\"\n"
      "const Да1 = 'Yes, it\\'s \"so\"'; const b = \"Yes, it's \\\"so\\\"\"; "
      "const t = `Yes, it's \"so\" ${ 'Yes, it\\'s \"so\"' }`;\n"
      "const c = n + (n === 1 ? ' piece' : ' pieces'); alert('Only\\nso');\n"
      "function plural(n) { return n + 'шт'; }\n"
      "</script>",
      english);
  // The helper was written for another version of the function, so the page
  // keeps its own and the problem is named.
  EXPECT_EQ(0, uses.helpers[0]);
  ASSERT_EQ(1u, uses.problems.size());
  EXPECT_NE(std::string::npos, uses.problems[0].find(Fingerprint(FindFunction(page, "plural"))));

  // Here the fingerprint is computed from the page's own function, so the helper fits, replaces it
  // and is counted as used.
  Texts fitting = ParseTexts("", "// replaces plural " + Fingerprint(FindFunction(page, "plural")) +
                                     "\nfunction plural(n) { return n + ' pcs'; }\n");
  TextUses fitting_uses;
  EXPECT_NE(std::string::npos, Translate(page, fitting, fitting_uses)
                                   .find("function plural(n) { return n + ' pcs'; }\n</script>"));
  EXPECT_EQ(1, fitting_uses.helpers[0]);
}

TEST(Translate, MalformedLinesAreNamed) {
  // Five of the six lines are refused and only the fourth is kept. The third was refused for its
  // English, so it does not make the fourth a duplicate; the fifth repeats the fourth and is
  // named.
  Texts texts = ParseTexts("no tab here\nDa\tYes\nДа\tДа\nДа\tYes\nДа\tYes again\nБ\\q\tB\n", "");
  ASSERT_EQ(5u, texts.problems.size());
  EXPECT_NE(std::string::npos, texts.problems[0].find("en.tsv:1:"));
  EXPECT_NE(std::string::npos, texts.problems[1].find("en.tsv:2:"));  // no Russian
  EXPECT_NE(std::string::npos, texts.problems[2].find("en.tsv:3:"));  // Russian in the English
  EXPECT_NE(std::string::npos, texts.problems[3].find("en.tsv:5:"));  // twice
  EXPECT_NE(std::string::npos, texts.problems[4].find("en.tsv:6:"));  // unknown escape
  EXPECT_EQ(1u, texts.entries.size());
}

TEST(LanguageSwitch, KeepsTheChoiceAndGoesBackHomeOnly) {
  TempDir dir;
  testing::FakeRunner runner;
  platform::Host host = testing::FakeHost(runner, dir.path());
  App app(host);
  // The target is judged after decoding, so "%2Flogin%2Fcode" is accepted as "/login/code".
  // Browsers read "//host" and "/\host" as another site, and a decoded line break would start a
  // new header; such targets, like a missing one, lead to "/". An unknown or missing language is
  // refused with 400.
  struct Case {
    const char* target;
    int status;
    const char* location;
  } cases[] = {
      {"/lang?set=en&next=/login", 303, "/login"},
      {"/lang?set=ru&next=/", 303, "/"},
      {"/lang?set=en&next=%2Flogin%2Fcode", 303, "/login/code"},
      {"/lang?set=en", 303, "/"},
      {"/lang?set=en&next=//evil.example/", 303, "/"},
      {"/lang?set=en&next=https://evil.example/", 303, "/"},
      {"/lang?set=en&next=/%5Cevil.example", 303, "/"},
      {"/lang?set=en&next=/%0D%0ASet-Cookie:x=1", 303, "/"},
      {"/lang?set=fr&next=/", 400, ""},
      {"/lang", 400, ""},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = "GET";
    req.path = "/lang";
    req.target = c.target;
    httplib::Response res;
    HandleLanguage(app, req, res);
    EXPECT_EQ(c.status, res.status) << c.target;
    EXPECT_EQ(c.location, res.get_header_value("Location")) << c.target;
    if (c.status == 303) {
      // The expected cookie follows from the target: "ru" if it contains "set=ru", otherwise "en".
      // Max-Age is in seconds, and 31536000 is 365 days.
      std::string want = std::string("lang=") +
                         (std::string(c.target).find("set=ru") != std::string::npos ? "ru" : "en") +
                         "; Path=/; Max-Age=31536000; SameSite=Lax";
      EXPECT_EQ(want, res.get_header_value("Set-Cookie")) << c.target;
    } else {
      EXPECT_EQ("Unknown language\n", res.body);
      // A refused request must leave the language the browser already has.
      EXPECT_FALSE(res.has_header("Set-Cookie"));
    }
  }
}

}  // namespace
}  // namespace tunlark::server
