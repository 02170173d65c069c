/*
 * Checks that the direct record writer (EncodeRecord, WriteJson, WriteJsonArray) gives the same
 * bytes as two references: golden files read from the test data directory, and EncodeJson run over
 * a ToJson tree. The larger inputs come from TrickyDatabase, where a seed picks the records;
 * literals cover null and empty lists, filtered arrays and appending. Comparing whole strings
 * means a change in spacing, key order or escaping is enough to fail.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "database/json.h"
#include "json_cases.h"

namespace tunlark::database {
namespace {

using testing::TrickyDatabase;
using testing::TrickyTexts;

// A file that can't be opened gives an empty string, not an error, so a wrong name shows up as a
// mismatch with the encoder's text. Binary mode keeps the line ends as stored.
std::string Golden(const char* name) {
  std::ifstream file(std::filesystem::path(TUNLARK_TEST_DATA) / name, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The golden files hold what the tree encoder wrote for these records before
// the writer replaced it in the store and the replies.
TEST(JsonWriter, WritesTheGoldenFilesByteForByte) {
  const Database db = TrickyDatabase(4, 60);
  EXPECT_EQ(Golden("json_writer_indented.json"), EncodeRecord(db, true));
  EXPECT_EQ(Golden("json_writer_compact.json"), EncodeRecord(db, false));
  std::string configs;
  for (const auto& t : TrickyTexts()) {
    // WriteJson appends, so the configs pile up in one string, parted by line feeds as in the
    // golden file.
    WriteJson(Config{t, t, t, t}, true, configs);
    configs += '\n';
  }
  EXPECT_EQ(Golden("json_writer_configs.txt"), configs);
}

TEST(JsonWriter, MatchesTheTreeEncoderForEveryRecordAndLayout) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    const Database db = TrickyDatabase(3, 40, seed);
    for (bool indent : {false, true}) {
      EXPECT_EQ(EncodeJson(ToJson(db), indent), EncodeRecord(db, indent)) << seed;
      EXPECT_EQ(EncodeJson(ToJson(db.Clients), indent), EncodeRecord(db.Clients, indent)) << seed;
      EXPECT_EQ(EncodeJson(ToJson(db.Servers), indent), EncodeRecord(db.Servers, indent)) << seed;
      for (const auto& client : db.Clients) {
        // ASSERT stops at the first record that differs, which keeps one fault from being printed
        // for each client.
        ASSERT_EQ(EncodeJson(ToJson(client), indent), EncodeRecord(client, indent)) << seed;
      }
      for (const auto& server : db.Servers) {
        ASSERT_EQ(EncodeJson(ToJson(server), indent), EncodeRecord(server, indent)) << seed;
      }
    }
  }
}

TEST(JsonWriter, NullAndEmptyListsStayApart) {
  static const struct {
    const char* label;
    bool servers_present, clients_present;
    const char* compact;
    const char* indented;
  } cases[] = {
      {"new database", true, true, R"({"servers":[],"clients":[]})",
       "{\n  \"servers\": [],\n  \"clients\": []\n}"},
      {"clients null after the last server went", true, false, R"({"servers":[],"clients":null})",
       "{\n  \"servers\": [],\n  \"clients\": null\n}"},
      {"nothing read", false, false, R"({"servers":null,"clients":null})",
       "{\n  \"servers\": null,\n  \"clients\": null\n}"},
  };
  for (const auto& c : cases) {
    Database db;
    // A list is written as null until SetPresent is called, even though it is just as empty as one
    // written as [].
    if (c.servers_present) db.Servers.SetPresent();
    if (c.clients_present) db.Clients.SetPresent();
    EXPECT_EQ(c.compact, EncodeRecord(db, false)) << c.label;
    EXPECT_EQ(c.indented, EncodeRecord(db, true)) << c.label;
  }

  Client client;
  EXPECT_TRUE(EncodeRecord(client, false).ends_with(R"("port_forwards":null})"));
  client.PortForwards.SetPresent();
  EXPECT_TRUE(EncodeRecord(client, false).ends_with(R"("port_forwards":[]})"));
  client.PortForwards.push_back({INT64_MIN, "both", "a&b"});
  EXPECT_TRUE(EncodeRecord(client, true)
                  .ends_with("  \"port_forwards\": [\n    {\n      \"port\": -9223372036854775808,\n"
                             "      \"protocol\": \"both\",\n"
                             "      \"description\": \"a\\u0026b\"\n    }\n  ]\n}"));
}

TEST(JsonWriter, ArraysKeepOnlyTheChosenRecordsAndAreNeverNull) {
  const Database db = TrickyDatabase(2, 30);
  const std::string first_server = db.Clients[0].ServerID;
  auto list = Json::array();
  for (const auto& client : db.Clients) {
    if (client.ServerID == first_server) list.push_back(ToJson(client));
  }
  std::string out;
  WriteJsonArray(
      db.Clients, [&](const Client& c) { return c.ServerID == first_server; }, false, out);
  EXPECT_EQ(EncodeJson(list, false), out);

  out.clear();
  // This list was never marked present and would be null inside a record, but as an array of its
  // own it is [].
  WriteJsonArray(List<Client>(), [](const Client&) { return true; }, false, out);
  EXPECT_EQ("[]", out);
  out.clear();
  // With indenting on, an empty result still has no line break between the brackets.
  WriteJsonArray(db.Servers, [](const Server&) { return false; }, true, out);
  EXPECT_EQ("[]", out);
}

TEST(JsonWriter, AppendsToWhatTheBufferHolds) {
  Config config{"8080", "0.0.0.0", "admin", "<pw>"};
  std::string out = "prefix ";
  WriteJson(config, false, out);
  EXPECT_EQ(R"(prefix {"port":"8080","address":"0.0.0.0","username":"admin","password":"\u003cpw\u003e"})",
            out);
}

}  // namespace
}  // namespace tunlark::database
