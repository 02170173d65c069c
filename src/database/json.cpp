/*
 * Turns the panel's records into JSON text and back. Writing has two routes, `RecordWriter`
 * straight from a record and `Encode` from a `Json` tree, and both send string values through
 * `EncodeString`, so escapes come out alike. Reading parses the text into a tree, from which
 * `ObjectReader` copies fields into a record; nested readers share one error slot, which keeps the
 * first error while reading goes on. The member names are spelled out separately in the writer,
 * the `ToJson` functions and the readers, so a new field has to be added to each of them.
 */
#include "database/json.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "platform/text.h"

namespace tunlark::database {
namespace {

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when it is invalid.
size_t Utf8Length(std::string_view s, size_t i) {
  auto rune = platform::DecodeRune(s.substr(i));
  return rune.value == platform::kInvalidRune ? 0 : rune.length;
}

// Bytes that EncodeString cannot copy as they are: controls, the quote, the
// backslash, the three HTML characters and every non-ASCII byte.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> special{};
  for (int c = 0; c < 256; ++c) {
    // Non-ASCII bytes are marked so that `EncodeString` stops to check the sequence they start.
    // Valid ones are still copied unchanged, apart from U+2028 and U+2029.
    special[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return special;
}();

void EscapeAscii(unsigned char c, std::string& out) {
  static const char* kHex = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    // A JSON parser reads these escapes back as the same characters, while the text itself holds
    // no raw markup character when it is placed in an HTML page.
    case '<':
      out += "\\u003c";
      return;
    case '>':
      out += "\\u003e";
      return;
    case '&':
      out += "\\u0026";
      return;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
  }
}

// Runs of bytes that need no escape, valid UTF-8 included, are copied at
// once.
void EncodeString(std::string_view s, std::string& out) {
  out += '"';
  size_t copied = 0;  // s[copied, i) is waiting to be copied as it is
  size_t i = 0;
  // `flush` does not move `copied`, so each caller sets it after writing its escape, and `i` must
  // not advance before the flush. For a"b the quote at index 1 flushes "a", both positions move to
  // 2, and the last flush copies "b".
  auto flush = [&] { out.append(s.data() + copied, i - copied); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      EscapeAscii(c, out);
      copied = ++i;
      continue;
    }
    size_t len = Utf8Length(s, i);
    // These are U+2028 and U+2029, valid in JSON but line terminators in older JavaScript string
    // literals. Testing the length first guarantees that the next two bytes exist.
    if (len == 3 && s[i] == '\xE2' && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      flush();
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      copied = i += 3;
    } else if (len == 0) {
      // Just one byte is skipped, so decoding resumes at the very next one. Two stray bytes in a
      // row give two replacement escapes.
      flush();
      out += "\\ufffd";
      copied = ++i;
    } else {
      // A valid sequence stays in the waiting run and is copied with its neighbours.
      i += len;
    }
  }
  flush();
  out += '"';
}

// `depth` is the level of the value itself: members go one level deeper and the closing bracket
// returns to `depth`. The caller has already written whatever stands before the value. Calls nest
// as deeply as the tree does.
void Encode(const Json& value, bool indent, int depth, std::string& out) {
  auto newline = [&](int level) {
    if (!indent) return;
    out += '\n';
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  switch (value.type()) {
    case Json::value_t::object: {
      // An empty object or array stays on one line even when indenting, hence the early return
      // before any newline.
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        EncodeString(key, out);
        out += indent ? ": " : ":";
        Encode(item, indent, depth + 1, out);
      }
      newline(depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        Encode(item, indent, depth + 1, out);
      }
      newline(depth);
      out += ']';
      return;
    }
    case Json::value_t::string:
      EncodeString(value.get_ref<const std::string&>(), out);
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      // Floats use the library's own text form, which gives "null" for a value that is not finite.
      out += value.dump();
      return;
    // Catches null and also the library's binary and discarded kinds, so something valid is
    // written for each type.
    default:
      out += "null";
  }
}

// Writes records in their JSON form straight into one buffer, member by
// member, with the layout that Encode gives their trees.
class RecordWriter {
 public:
  // The writer appends to `out` and keeps a reference to it, so the buffer must outlive the
  // writer, and text already there is kept.
  RecordWriter(std::string& out, bool indent) : out_(out), indent_(indent) {}

  // The order of the calls is the order of the members in the text. `o` closes the object in its
  // destructor, so each member has to be written while it is in scope.
  void Write(const Config& c, int depth) {
    Object o(*this, depth);
    o.Text("port", c.Port);
    o.Text("address", c.Address);
    o.Text("username", c.Username);
    o.Text("password", c.Password);
  }
  void Write(const PortForward& f, int depth) {
    Object o(*this, depth);
    o.Int("port", f.Port);
    o.Text("protocol", f.Protocol);
    o.Text("description", f.Description);
  }
  void Write(const Server& s, int depth) {
    Object o(*this, depth);
    o.Text("id", s.ID);
    o.Text("name", s.Name);
    o.Text("interface", s.Interface);
    // Private keys are written out in full; `WithoutPrivateKeys` takes them out of a finished
    // list.
    o.Text("private_key", s.PrivateKey);
    o.Text("public_key", s.PublicKey);
    o.Text("address", s.Address);
    o.Int("listen_port", s.ListenPort);
    o.Text("dns", s.DNS);
    o.Bool("enabled", s.Enabled);
    o.TimeText("created_at", s.CreatedAt);
    o.Text("post_up", s.PostUp);
    o.Text("post_down", s.PostDown);
    o.Int("next_client_ip", s.NextClientIP);
  }
  void Write(const Client& c, int depth) {
    Object o(*this, depth);
    o.Text("id", c.ID);
    o.Text("server_id", c.ServerID);
    o.Text("name", c.Name);
    o.Text("public_key", c.PublicKey);
    o.Text("private_key", c.PrivateKey);
    o.Text("address", c.Address);
    o.Bool("enabled", c.Enabled);
    o.Text("comment", c.Comment);
    o.TimeText("created_at", c.CreatedAt);
    o.Int("rx_bytes", c.RxBytes);
    o.Int("tx_bytes", c.TxBytes);
    o.TimeText("last_handshake", c.LastHandshake);
    o.Text("endpoint", c.Endpoint);
    // `Key` writes the comma, name and colon but no value, so a value must follow at once. It gets
    // `depth + 1` because it sits inside this object.
    o.Key("port_forwards");
    Write(c.PortForwards, depth + 1);
  }
  void Write(const Database& d, int depth) {
    Object o(*this, depth);
    o.Key("servers");
    Write(d.Servers, depth + 1);
    o.Key("clients");
    Write(d.Clients, depth + 1);
  }
  template <typename T>
  void Write(const List<T>& list, int depth) {
    // A null list and an empty one are different texts, null and [], and `ListField` keeps the
    // difference when reading.
    if (list.null()) {
      out_ += "null";
      return;
    }
    // The items are the records themselves here, so `get` hands them back unchanged; `WriteKept`
    // passes pointers and dereferences them instead.
    WriteArray(list.items(), depth, [](const T& item) -> const T& { return item; });
  }
  // A JSON array of the records that `get` finds in `items`.
  template <typename Items, typename Get>
  void WriteArray(const Items& items, int depth, Get get) {
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_ += ',';
      first = false;
      Newline(depth + 1);
      Write(get(item), depth + 1);
    }
    Newline(depth);
    out_ += ']';
  }

 private:
  // The members of one object at `depth`, closed when it goes out of scope.
  class Object {
   public:
    Object(RecordWriter& w, int depth) : w_(w), depth_(depth) { w_.out_ += '{'; }
    // The closing brace stands at the object's own depth, one level less than its members. Every
    // `Write` that opens an object adds at least one key, so the brace follows a member.
    ~Object() {
      w_.Newline(depth_);
      w_.out_ += '}';
    }
    // Keys are plain lower-case ASCII: nothing to escape.
    void Key(std::string_view key) {
      if (!first_) w_.out_ += ',';
      first_ = false;
      w_.Newline(depth_ + 1);
      w_.out_ += '"';
      w_.out_ += key;
      w_.out_ += w_.indent_ ? "\": " : "\":";
    }
    void Text(std::string_view key, std::string_view value) {
      Key(key);
      EncodeString(value, w_.out_);
    }
    void Int(std::string_view key, int64_t value) {
      Key(key);
      // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
      // out of room and its error code is not looked at.
      char digits[24];
      auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
      w_.out_.append(digits, end);
    }
    void Bool(std::string_view key, bool value) {
      Key(key);
      w_.out_ += value ? "true" : "false";
    }
    // RFC 3339 text holds only digits, letters and punctuation that need
    // no escape.
    void TimeText(std::string_view key, const Time& value) {
      Key(key);
      w_.out_ += '"';
      w_.out_ += platform::FormatRFC3339(value);
      w_.out_ += '"';
    }

   private:
    RecordWriter& w_;
    int depth_;
    bool first_ = true;
  };

  // Two spaces per level: level 2 gives a line break and four spaces. Without indenting nothing is
  // written, which makes the compact form.
  void Newline(int level) {
    if (!indent_) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(level) * 2, ' ');
  }

  std::string& out_;
  bool indent_;
};

std::string JsonTypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    // Signed, unsigned and floating values share this name in error messages.
    default:
      return "number";
  }
}

// The lower-case ASCII letter that the character at `s[i]` folds to, or the
// byte itself; `len` is set to the character's length. Besides A to Z, the
// Kelvin sign and the long s fold to k and s.
char FoldAt(std::string_view s, size_t i, size_t& len) {
  // `i` must be inside `s`. The `substr` calls below cut off at the end of the text, so a sequence
  // broken off there does not match and is not read past.
  len = 1;
  char c = s[i];
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c + 32);
  if (s.substr(i, 3) == "\xE2\x84\xAA") {
    len = 3;
    return 'k';
  }
  if (s.substr(i, 2) == "\xC5\xBF") {
    len = 2;
    return 's';
  }
  return c;
}

// True when `key` equals the lower-case ASCII `name` in another letter case.
bool EqualFold(std::string_view key, std::string_view name) {
  // Two positions are needed because one character of `key` can take several bytes. "DN" followed
  // by the long s is four bytes and still matches "dns", with `i` ending at 4 and `j` at 3.
  size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    size_t len;
    if (FoldAt(key, i, len) != name[j]) return false;
    i += len;
    ++j;
  }
  // Both must be used up, or "port" would match "port_forwards".
  return i == key.size() && j == name.size();
}

// Reads the fields of one JSON object into a record, keeping the first error
// and going on with the other fields.
class ObjectReader {
 public:
  // `type` serves the messages only. `object` and `error` are held by reference and must outlive
  // the reader.
  ObjectReader(const Json& object, std::string type, std::optional<Error>& error)
      : object_(object), type_(std::move(type)), error_(error) {}

  // A missing or null member leaves `out` as it was, so the record's default stands; a member of
  // the wrong type does the same and reports an error. `Int`, `Bool` and `TimeField` follow the
  // same rule.
  void Text(std::string_view key, std::string& out) {
    const Json* v = Find(key);
    if (!v || v->is_null()) return;
    if (!v->is_string()) return TypeError(key, *v, "string");
    out = v->get<std::string>();
  }
  void Int(std::string_view key, int64_t& out) {
    const Json* v = Find(key);
    if (!v || v->is_null()) return;
    // The reader keeps non-negative integers as unsigned; those above the
    // 64-bit signed range do not fit.
    if (v->is_number_unsigned()) {
      // 9223372036854775807 is the last value that fits; one more is reported and `out` stays
      // unchanged.
      if (v->get<uint64_t>() <= INT64_MAX) {
        out = static_cast<int64_t>(v->get<uint64_t>());
      } else {
        Report(fmt::format("json: cannot unmarshal number {} into field {}.{} of type int64",
                           v->dump(), type_, key));
      }
    } else if (v->is_number_integer()) {
      // Parsed text gets here with negative numbers, as the others were handled above.
      out = v->get<int64_t>();
    } else if (v->is_number()) {
      // A number written with a fraction or an exponent is refused even when it is whole, such as
      // 5.0 or 1e3. Integers too large for 64 bits also arrive here, because the parser turns them
      // into floats.
      Report(fmt::format("json: cannot unmarshal number {} into field {}.{} of type int64",
                         v->dump(), type_, key));
    } else {
      TypeError(key, *v, "int64");
    }
  }
  void Bool(std::string_view key, bool& out) {
    const Json* v = Find(key);
    if (!v || v->is_null()) return;
    if (!v->is_boolean()) return TypeError(key, *v, "bool");
    out = v->get<bool>();
  }
  void TimeField(std::string_view key, Time& out) {
    const Json* v = Find(key);
    if (!v || v->is_null()) return;
    if (!v->is_string()) return TypeError(key, *v, "time.Time");
    auto parsed = platform::ParseRFC3339(v->get_ref<const std::string&>());
    if (!parsed) {
      return Report(fmt::format("parsing time {} as RFC 3339: cannot parse", v->dump()));
    }
    out = *parsed;
  }
  template <typename T, typename ReadItem>
  void ListField(std::string_view key, List<T>& out, const std::string& item_type, ReadItem read) {
    const Json* v = Find(key);
    // A missing member leaves the list as the record's constructor made it, while an explicit null
    // sets it to null.
    if (!v) return;
    if (v->is_null()) {
      out.SetNull();
      return;
    }
    if (!v->is_array()) return TypeError(key, *v, "[]" + item_type);
    out.SetNull();
    // The list is marked present before any item is added, so an empty array is not mistaken for
    // null.
    out.SetPresent();
    for (const auto& item : *v) {
      T record{};
      if (item.is_object()) {
        read(item, record, error_);
      } else if (!item.is_null()) {
        TypeError(key, item, item_type);
      }
      // A record is added for each item, even a null or one of the wrong type, which gives a
      // default record. The list therefore has as many entries as the array.
      out.push_back(std::move(record));
    }
  }

 private:
  const Json* Find(std::string_view key) {
    // The exact name is tried first, so a member in another letter case counts only when no exact
    // one exists.
    auto it = object_.find(std::string(key));
    if (it != object_.end()) return &*it;
    // Without an exact match the last key that matches in another letter
    // case wins, as each such key overrides the ones before it.
    const Json* found = nullptr;
    for (auto item = object_.begin(); item != object_.end(); ++item) {
      if (EqualFold(item.key(), key)) found = &*item;
    }
    return found;
  }
  void TypeError(std::string_view key, const Json& value, std::string_view want) {
    Report(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", JsonTypeName(value),
                       type_, key, want));
  }
  void Report(std::string message) {
    // Later errors are dropped, so the message names the first problem in reading order, not the
    // last.
    if (!error_) error_ = Error(std::move(message));
  }

  const Json& object_;
  std::string type_;
  std::optional<Error>& error_;
};

void ReadPortForward(const Json& j, PortForward& f, std::optional<Error>& error) {
  ObjectReader r(j, "PortForward", error);
  r.Int("port", f.Port);
  r.Text("protocol", f.Protocol);
  r.Text("description", f.Description);
}

// The names must match those that `RecordWriter` writes: a member written but not read here would
// fall back to its default after a load, and the next save would store that default.
void ReadServer(const Json& j, Server& s, std::optional<Error>& error) {
  ObjectReader r(j, "Server", error);
  r.Text("id", s.ID);
  r.Text("name", s.Name);
  r.Text("interface", s.Interface);
  r.Text("private_key", s.PrivateKey);
  r.Text("public_key", s.PublicKey);
  r.Text("address", s.Address);
  r.Int("listen_port", s.ListenPort);
  r.Text("dns", s.DNS);
  r.Bool("enabled", s.Enabled);
  r.TimeField("created_at", s.CreatedAt);
  r.Text("post_up", s.PostUp);
  r.Text("post_down", s.PostDown);
  r.Int("next_client_ip", s.NextClientIP);
}

void ReadClient(const Json& j, Client& c, std::optional<Error>& error) {
  ObjectReader r(j, "Client", error);
  r.Text("id", c.ID);
  r.Text("server_id", c.ServerID);
  r.Text("name", c.Name);
  r.Text("public_key", c.PublicKey);
  r.Text("private_key", c.PrivateKey);
  r.Text("address", c.Address);
  r.Bool("enabled", c.Enabled);
  r.Text("comment", c.Comment);
  r.TimeField("created_at", c.CreatedAt);
  r.Int("rx_bytes", c.RxBytes);
  r.Int("tx_bytes", c.TxBytes);
  r.TimeField("last_handshake", c.LastHandshake);
  r.Text("endpoint", c.Endpoint);
  // The port forwards report into the same error slot, under their own type name: a text in place
  // of a port reads "json: cannot unmarshal string into field PortForward.port of type int64".
  r.ListField("port_forwards", c.PortForwards, "PortForward", ReadPortForward);
}

// Parses `text` and checks that it holds an object (or null, which reads as
// an empty record).
std::optional<Error> ParseTop(std::string_view text, std::string_view type, Json& out) {
  try {
    // The parser throws on malformed text; the catch turns that into a returned error, so callers
    // need no handler for it.
    out = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Error(fmt::format("invalid JSON: {}", e.what()));
  }
  if (!out.is_object() && !out.is_null()) {
    return Error(
        fmt::format("json: cannot unmarshal {} into value of type {}", JsonTypeName(out), type));
  }
  return std::nullopt;
}

}  // namespace

std::string EncodeJson(const Json& value, bool indent) {
  std::string out;
  Encode(value, indent, 0, out);
  return out;
}

namespace {

// Room for a typical record, so that a long list is written without
// growing the buffer many times.
constexpr size_t kClientBytes = 640;
constexpr size_t kServerBytes = 900;

// Starts at depth 0, so the outermost bracket is not indented. It works for single records and for
// whole lists, as `Write` is overloaded for both.
template <typename T>
void WriteOne(const T& record, bool indent, std::string& out) {
  RecordWriter(out, indent).Write(record, 0);
}

template <typename T>
void WriteKept(const List<T>& list, const std::function<bool(const T&)>& keep, bool indent,
               std::string& out, size_t record_bytes) {
  // Filtering first gives the count for the reservation below and calls `keep` once per record.
  // The pointers refer into `list`, which must not change until the writing is done.
  std::vector<const T*> kept;
  kept.reserve(list.size());
  for (const auto& item : list) {
    if (keep(item)) kept.push_back(&item);
  }
  // `reserve` takes the total capacity, so the text already in `out` is added. Ten kept clients
  // ask for 6404 bytes on top of it. The sizes are estimates: longer records just make the buffer
  // grow.
  out.reserve(out.size() + kept.size() * record_bytes + 4);
  RecordWriter(out, indent).WriteArray(kept, 0, [](const T* item) -> const T& { return *item; });
}

}  // namespace

void WriteJson(const Config& config, bool indent, std::string& out) {
  WriteOne(config, indent, out);
}
void WriteJson(const Server& server, bool indent, std::string& out) {
  WriteOne(server, indent, out);
}
void WriteJson(const Client& client, bool indent, std::string& out) {
  WriteOne(client, indent, out);
}
// Room for both lists is reserved here in one step, because `WriteOne` does not reserve any.
void WriteJson(const Database& database, bool indent, std::string& out) {
  out.reserve(out.size() + database.Servers.size() * kServerBytes +
              database.Clients.size() * kClientBytes + 64);
  WriteOne(database, indent, out);
}
void WriteJson(const List<Server>& servers, bool indent, std::string& out) {
  out.reserve(out.size() + servers.size() * kServerBytes + 4);
  WriteOne(servers, indent, out);
}
void WriteJson(const List<Client>& clients, bool indent, std::string& out) {
  out.reserve(out.size() + clients.size() * kClientBytes + 4);
  WriteOne(clients, indent, out);
}
// When `keep` accepts nothing the result is [], as this route has no null case, unlike `WriteJson`
// for a list.
void WriteJsonArray(const List<Server>& servers, const std::function<bool(const Server&)>& keep,
                    bool indent, std::string& out) {
  WriteKept(servers, keep, indent, out, kServerBytes);
}
void WriteJsonArray(const List<Client>& clients, const std::function<bool(const Client&)>& keep,
                    bool indent, std::string& out) {
  WriteKept(clients, keep, indent, out, kClientBytes);
}

std::string WithoutPrivateKeys(std::string_view list) {
  // With `false` as the last argument a parse failure gives a discarded value instead of an
  // exception. That value is not an array, so the next line returns the text as it came.
  Json records = Json::parse(list, nullptr, false);
  if (!records.is_array()) return std::string(list);
  for (auto& record : records) {
    // Looks at the top level of each record only; erasing a key that is absent does nothing.
    if (record.is_object()) record.erase("private_key");
  }
  // The result is compact whatever the layout of the input was.
  return EncodeJson(records, false);
}

// The `ToJson` functions build trees with the same names and values that `RecordWriter` writes as
// text, so the two must be changed together.
Json ToJson(const Config& c) {
  return Json{
      {"port", c.Port}, {"address", c.Address}, {"username", c.Username}, {"password", c.Password}};
}

Json ToJson(const PortForward& f) {
  return Json{{"port", f.Port}, {"protocol", f.Protocol}, {"description", f.Description}};
}

Json ToJson(const Server& s) {
  return Json{{"id", s.ID},
              {"name", s.Name},
              {"interface", s.Interface},
              {"private_key", s.PrivateKey},
              {"public_key", s.PublicKey},
              {"address", s.Address},
              {"listen_port", s.ListenPort},
              {"dns", s.DNS},
              {"enabled", s.Enabled},
              {"created_at", platform::FormatRFC3339(s.CreatedAt)},
              {"post_up", s.PostUp},
              {"post_down", s.PostDown},
              {"next_client_ip", s.NextClientIP}};
}

Json ToJson(const Client& c) {
  return Json{{"id", c.ID},
              {"server_id", c.ServerID},
              {"name", c.Name},
              {"public_key", c.PublicKey},
              {"private_key", c.PrivateKey},
              {"address", c.Address},
              {"enabled", c.Enabled},
              {"comment", c.Comment},
              {"created_at", platform::FormatRFC3339(c.CreatedAt)},
              {"rx_bytes", c.RxBytes},
              {"tx_bytes", c.TxBytes},
              {"last_handshake", platform::FormatRFC3339(c.LastHandshake)},
              {"endpoint", c.Endpoint},
              {"port_forwards", ToJson(c.PortForwards)}};
}

Json ToJson(const Database& d) {
  return Json{{"servers", ToJson(d.Servers)}, {"clients", ToJson(d.Clients)}};
}

// Only `key` is folded, so `name` has to be lower case: "ID" matches "id", but "id" does not match
// "ID".
bool KeyMatchesFold(std::string_view key, std::string_view name) { return EqualFold(key, name); }

Loaded<Config> ParseConfig(std::string_view text) {
  Loaded<Config> loaded{Config{}, std::nullopt};
  Json top;
  // The assignment inside the condition is intended: a parse error or a top-level null both return
  // the default record, the null without an error.
  if ((loaded.error = ParseTop(text, "Config", top)) || top.is_null()) return loaded;
  Config& config = *loaded.value;
  // The reader writes its error straight into `loaded`, so the result can carry both an error and
  // the fields that did read.
  ObjectReader r(top, "Config", loaded.error);
  r.Text("port", config.Port);
  r.Text("address", config.Address);
  r.Text("username", config.Username);
  r.Text("password", config.Password);
  return loaded;
}

// As in `ParseConfig`, a value is returned even when `error` is set. It may then hold defaults in
// place of the fields that failed, so `error` has to be looked at before the records are relied
// on.
Loaded<Database> ParseDatabase(std::string_view text) {
  Loaded<Database> loaded{Database{}, std::nullopt};
  Json top;
  if ((loaded.error = ParseTop(text, "Database", top)) || top.is_null()) return loaded;
  Database& database = *loaded.value;
  ObjectReader r(top, "Database", loaded.error);
  r.ListField("servers", database.Servers, "Server", ReadServer);
  r.ListField("clients", database.Clients, "Client", ReadClient);
  return loaded;
}

}  // namespace tunlark::database
