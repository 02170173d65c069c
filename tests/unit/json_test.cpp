/*
 * Checks how records become JSON text and how JSON text becomes records. Reading returns a record
 * together with an optional error: a value of the wrong type sets the error but keeps the other
 * fields, while broken syntax leaves the record at its zero values. Writing has an indented and a
 * compact form, and a null list stays distinct from an empty one in both directions.
 */
#include "database/json.h"

#include <gtest/gtest.h>

#include <string>

namespace tunlark::database {
namespace {

// The error of a parse, with the record read into `out`.
std::optional<Error> ParseConfig(std::string_view text, Config& out) {
  // The qualified name is required: inside this namespace the plain name finds the two-argument
  // helper first. The value is read without a check because the parser returns a record even on
  // failure, and the tests rely on that.
  auto parsed = database::ParseConfig(text);
  out = *parsed.value;
  return parsed.error;
}
std::optional<Error> ParseDatabase(std::string_view text, Database& out) {
  auto parsed = database::ParseDatabase(text);
  // `parsed` is not used for its value again, so the lists can be moved out.
  out = std::move(*parsed.value);
  return parsed.error;
}

// The second argument of EncodeJson selects the indented form; false gives the compact one.
std::string EncodeText(const std::string& text) { return EncodeJson(Json(text), false); }

TEST(JsonText, EscapesAsTheStoreWritesThem) {
  static const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"a & b <c>", R"("a \u0026 b \u003cc\u003e")"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"Привет, мир 🙂 é", "\"Привет, мир 🙂 é\""},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"del\x7f", "\"del\x7f\""},
      // Bytes that are not UTF-8 become the replacement character.
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, EncodeText(c.text)) << c.json;
}

TEST(JsonText, EscapedTextReadsBackUnchanged) {
  // Holds valid UTF-8 only: an invalid byte is replaced on writing and could not come back.
  const std::string tricky = "a & b <c> \xE2\x80\xA8 \"q\" \\ \n\t\b\f\x01 Привет 🙂";
  Config config;
  config.Password = tricky;
  Config back;
  EXPECT_FALSE(ParseConfig(EncodeJson(ToJson(config), true), back).has_value());
  EXPECT_EQ(tricky, back.Password);
}

TEST(JsonForm, IndentedAndCompact) {
  // The keys are deliberately out of alphabetical order, since the writer must keep the order of
  // insertion.
  Json value = {{"list", Json::array({1, "x", Json::object({{"k", true}})})},
                {"empty_object", Json::object()},
                {"empty_list", Json::array()},
                {"none", nullptr},
                {"negative", -5}};
  // Empty containers stay on one line even in the indented form, and no newline follows the last
  // brace.
  EXPECT_EQ(
      "{\n"
      "  \"list\": [\n"
      "    1,\n"
      "    \"x\",\n"
      "    {\n"
      "      \"k\": true\n"
      "    }\n"
      "  ],\n"
      "  \"empty_object\": {},\n"
      "  \"empty_list\": [],\n"
      "  \"none\": null,\n"
      "  \"negative\": -5\n"
      "}",
      EncodeJson(value, true));
  EXPECT_EQ(
      R"({"list":[1,"x",{"k":true}],"empty_object":{},"empty_list":[],"none":null,"negative":-5})",
      EncodeJson(value, false));
}

TEST(JsonRead, KeysMatchInAnotherCaseWhenNoneMatchesExactly) {
  // Matching has two steps: an exact key first, then one that differs in case.
  // {"Port":"other","port":"exact"} therefore gives exact in either order. Near misses such as por
  // and port_, and a port inside a nested object, are ignored without an error.
  static const struct {
    const char* json;
    Config want;
  } cases[] = {
      {R"({"PORT":"1","Address":"a","UserName":"u","passWORD":"p"})", {"1", "a", "u", "p"}},
      // The exact key wins wherever it stands.
      {R"({"port":"exact","Port":"other"})", {"exact", "", "", ""}},
      {R"({"Port":"other","port":"exact"})", {"exact", "", "", ""}},
      // Of several keys in other cases the last one counts.
      {R"({"PORT":"first","Port":"last"})", {"last", "", "", ""}},
      // Unicode letters that fold to ASCII: the long s.
      {"{\"pa\xC5\xBFsword\":\"p\"}", {"", "", "", "p"}},
      {R"({"por":"x","port_":"y","extra":{"port":"z"},"list":[1,2]})", {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    Config got;
    EXPECT_FALSE(ParseConfig(c.json, got).has_value()) << c.json;
    EXPECT_EQ(c.want, got) << c.json;
  }
}

TEST(JsonRead, MissingKeysAndNullsLeaveZeroValues) {
  Config config;
  // A null counts as a missing key: no error, and the field keeps its zero value.
  EXPECT_FALSE(ParseConfig(R"({"port":"8080","username":null})", config).has_value());
  EXPECT_EQ((Config{"8080", "", "", ""}), config);

  Database database;
  EXPECT_FALSE(
      ParseDatabase(R"({"servers":[{"id":"1"}],"clients":[{"id":"2","enabled":null}]})", database)
          .has_value());
  ASSERT_EQ(1u, database.Servers.size());
  ASSERT_EQ(1u, database.Clients.size());
  const Server& s = database.Servers[0];
  EXPECT_EQ("1", s.ID);
  EXPECT_EQ(0, s.ListenPort);
  EXPECT_FALSE(s.Enabled);
  EXPECT_TRUE(s.CreatedAt.IsZero());
  const Client& c = database.Clients[0];
  EXPECT_TRUE(c.LastHandshake.IsZero());
  // A list that was not in the text is null, and code that merely asks empty() still gets true.
  EXPECT_TRUE(c.PortForwards.null());
  EXPECT_TRUE(c.PortForwards.empty());
}

TEST(JsonRead, WrongTypeFailsButKeepsTheOtherFields) {
  // In the first case the number 8080 is no string, so port stays empty while the three fields
  // after it are still read. The last case shows that a key found by its other case is
  // type-checked as well.
  static const struct {
    const char* json;
    Config want;
  } cases[] = {
      {R"({"port":8080,"address":"0.0.0.0","username":"admin","password":"p"})",
       {"", "0.0.0.0", "admin", "p"}},
      {R"({"port":"1","address":["x"],"username":"u","password":false})", {"1", "", "u", ""}},
      {R"({"port":"1","Username":{}})", {"1", "", "", ""}},
  };
  for (const auto& c : cases) {
    Config got;
    auto error = ParseConfig(c.json, got);
    ASSERT_TRUE(error.has_value()) << c.json;
    EXPECT_FALSE(error->message.empty());
    EXPECT_EQ(c.want, got) << c.json;
  }
}

TEST(JsonRead, WrongTypeDeepInTheDatabaseKeepsTheRest) {
  // Values that a 64-bit integer field refuses: text, a fraction, an exponent form even though 1e3
  // is whole, one more than the largest value 9223372036854775807, a boolean and a list.
  static const char* cases[] = {
      R"("51820")", "1.5", "1e3", "9223372036854775808", "true", "[]",
  };
  for (const char* port : cases) {
    // The name follows the bad port and the client follows the server, so finding both shows that
    // reading went on after the error.
    std::string json = std::string(R"({"servers":[{"id":"s1","listen_port":)") + port +
                       R"(,"name":"after"}],"clients":[{"id":"c1","rx_bytes":-5}]})";
    Database database;
    EXPECT_TRUE(ParseDatabase(json, database).has_value()) << port;
    ASSERT_EQ(1u, database.Servers.size()) << port;
    EXPECT_EQ("s1", database.Servers[0].ID) << port;
    EXPECT_EQ("after", database.Servers[0].Name) << port;
    EXPECT_EQ(0, database.Servers[0].ListenPort) << port;
    ASSERT_EQ(1u, database.Clients.size()) << port;
    EXPECT_EQ(-5, database.Clients[0].RxBytes) << port;
  }
}

TEST(JsonRead, BadTimesAndListsFail) {
  // Each text starts with a client whose id is good, so the error can be told apart from a lost
  // record. In the last one the bad element is the 5 after that client.
  static const char* cases[] = {
      R"({"clients":[{"id":"c","created_at":"yesterday"}]})",
      R"({"clients":[{"id":"c","last_handshake":0}]})",
      R"({"clients":[{"id":"c","port_forwards":{}}]})",
      R"({"clients":[{"id":"c","port_forwards":[{"port":"80"}]}]})",
      R"({"clients":[{"id":"c"}, 5]})",
  };
  for (const char* json : cases) {
    Database database;
    EXPECT_TRUE(ParseDatabase(json, database).has_value()) << json;
    // Stops the test before element 0 of an empty list is touched.
    ASSERT_FALSE(database.Clients.empty()) << json;
    EXPECT_EQ("c", database.Clients[0].ID) << json;
  }
}

TEST(JsonRead, TextThatIsNotAnObjectFailsAndReadsNothing) {
  // Two of these contain a readable port before the fault, a trailing comma and trailing text. The
  // record must still come out empty, unlike with a wrong type, where the good fields are kept.
  static const char* cases[] = {
      "", "{", R"({"port":"1",})", R"(["port"])", R"("x")", R"({"port":"1"} trailing)"};
  for (const char* json : cases) {
    Config config;
    EXPECT_TRUE(ParseConfig(json, config).has_value()) << json;
    EXPECT_EQ(Config{}, config) << json;
  }
}

TEST(JsonLists, NullAndEmptyStayApart) {
  // A key that is absent gives a null list just as an explicit null does, and both are written
  // back as null; [] stays [].
  static const struct {
    const char* json;
    bool servers_null;
    bool clients_null;
    const char* written;
  } cases[] = {
      {R"({"servers":[],"clients":[]})", false, false, R"({"servers":[],"clients":[]})"},
      {R"({"servers":[],"clients":null})", false, true, R"({"servers":[],"clients":null})"},
      {R"({"servers":[]})", false, true, R"({"servers":[],"clients":null})"},
      {R"({})", true, true, R"({"servers":null,"clients":null})"},
  };
  for (const auto& c : cases) {
    Database database;
    EXPECT_FALSE(ParseDatabase(c.json, database).has_value()) << c.json;
    EXPECT_EQ(c.servers_null, database.Servers.null()) << c.json;
    EXPECT_EQ(c.clients_null, database.Clients.null()) << c.json;
    EXPECT_TRUE(database.Clients.empty()) << c.json;
    EXPECT_EQ(c.written, EncodeJson(ToJson(database), false)) << c.json;
  }

  Client client;
  EXPECT_EQ("null", EncodeJson(ToJson(client)["port_forwards"], false));
  client.PortForwards.push_back({80, "tcp", ""});
  // Removing the last forward leaves an empty list, not a null one, so a client that once had
  // forwards is written differently from one that never did.
  client.PortForwards.EraseIf([](const PortForward&) { return true; });
  EXPECT_EQ("[]", EncodeJson(ToJson(client)["port_forwards"], false));
}

}  // namespace
}  // namespace tunlark::database
