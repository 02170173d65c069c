#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "database/models.h"
#include "platform/error.h"

namespace tunlark::database {

using Json = nlohmann::ordered_json;

// Writes `value` as the store and the API write JSON: "<", ">", "&", U+2028
// and U+2029 escaped as \u003c, \u003e, \u0026, \u2028, \u2029, other
// non-ASCII as UTF-8, invalid UTF-8 as U+FFFD. With `indent`, one member or
// element per line, two spaces per level, [] and {} for empty containers.
// No line feed follows.
std::string EncodeJson(const Json& value, bool indent);

// The records in their JSON form, keys in declared order.
Json ToJson(const Config& config);
Json ToJson(const PortForward& forward);
Json ToJson(const Server& server);
Json ToJson(const Client& client);
Json ToJson(const Database& database);
template <typename T>
Json ToJson(const List<T>& list) {
  if (list.null()) return Json(nullptr);
  Json array = Json::array();
  for (const auto& item : list) array.push_back(ToJson(item));
  return array;
}

// Write the records' JSON form straight from their fields into `out`, byte
// for byte what EncodeJson(ToJson(record), indent) gives, without building a
// tree.
void WriteJson(const Config& config, bool indent, std::string& out);
void WriteJson(const Server& server, bool indent, std::string& out);
void WriteJson(const Client& client, bool indent, std::string& out);
void WriteJson(const Database& database, bool indent, std::string& out);
// A list as stored: null when it is absent.
void WriteJson(const List<Server>& servers, bool indent, std::string& out);
void WriteJson(const List<Client>& clients, bool indent, std::string& out);
// An array of the records for which `keep` holds: [] when none, never null.
void WriteJsonArray(const List<Server>& servers, const std::function<bool(const Server&)>& keep,
                    bool indent, std::string& out);
void WriteJsonArray(const List<Client>& clients, const std::function<bool(const Client&)>& keep,
                    bool indent, std::string& out);

// A JSON array of records (or null) as WriteJson wrote it, with every
// record's "private_key" left out; text that is no such array stays as it is.
std::string WithoutPrivateKeys(std::string_view list);

// WriteJson into a new string.
template <typename T>
std::string EncodeRecord(const T& record, bool indent) {
  std::string out;
  WriteJson(record, indent, out);
  return out;
}

// Reads a record from JSON text. Unknown keys are ignored, missing keys and
// nulls leave zero values, keys match in another letter case when none
// matches exactly. A value of the wrong type is an error, but the record
// still holds every other field; text that is not JSON leaves it empty. The
// record is always there.
Loaded<Config> ParseConfig(std::string_view text);
Loaded<Database> ParseDatabase(std::string_view text);

// True when `key` is the lower-case ASCII `name` in another letter case, as
// the readers match keys that have no exact match.
bool KeyMatchesFold(std::string_view key, std::string_view name);

}  // namespace tunlark::database
