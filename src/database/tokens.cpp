/*
 * Keeps API tokens and one-time share links in the side store, finding both by a hash that the
 * caller has already computed. Each operation is one transaction whose lambda writes its answer
 * into a local variable, and that answer is returned only when the transaction has succeeded. An
 * unknown, expired or used entry is therefore an empty or false answer, while an error means that
 * the store itself failed. Times come in as arguments, so expiry is judged by the caller's clock.
 */
#include "database/tokens.h"

namespace tunlark::database {
namespace {

// In seconds, like the times it is compared with.
constexpr int64_t kLastUseResolution = 60;

// An unknown kind in the store is read as the lesser one.
TokenKind KindOf(const Statement& row, int column) {
  // Falling back to read-only means that unexpected text in the column cannot grant full access.
  return ParseTokenKind(row.Text(column)).value_or(TokenKind::kReadOnly);
}

}  // namespace

std::string_view TokenKindName(TokenKind kind) {
  return kind == TokenKind::kFull ? "full" : "read";
}

std::optional<TokenKind> ParseTokenKind(std::string_view name) {
  if (name == "full") return TokenKind::kFull;
  if (name == "read") return TokenKind::kReadOnly;
  return std::nullopt;
}

Result<ApiToken> CreateApiToken(SideStore& store, std::string_view name, std::string_view hash,
                                int64_t now, std::optional<int64_t> expires_at, TokenKind kind) {
  // The ID stays 0 until the insert returns the one the database chose.
  ApiToken token{0, std::string(name), now, std::nullopt, expires_at, kind};
  auto done = store.Transaction([&](SideDb& db) -> Status {
    auto insert = db.Prepare(
        "INSERT INTO api_tokens (name, hash, created_at, expires_at, kind) "
        "VALUES (?1, ?2, ?3, ?4, ?5) RETURNING id");
    if (!insert) return Fail(insert.error());
    insert->Bind(1, name).Bind(2, hash).Bind(3, now);
    insert->Bind(4, expires_at);
    insert->Bind(5, TokenKindName(kind));
    auto row = insert->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Fail("insert: no id");
    // The id has to be read while the statement stands on its RETURNING row; the Run below steps
    // past that row to finish the insert.
    token.ID = insert->Int(0);
    return insert->Run();
  });
  if (!done) return Fail(done.error());
  return token;
}

Result<std::vector<ApiToken>> ListApiTokens(SideStore& store) {
  std::vector<ApiToken> tokens;
  auto done = store.Transaction([&](SideDb& db) -> Status {
    return db.ForEachRow(
        "SELECT id, name, created_at, last_used_at, expires_at, kind FROM api_tokens ORDER BY id",
        [&](const Statement& row) {
          tokens.push_back(ApiToken{row.Int(0), row.Text(1), row.Int(2), row.OptionalInt(3),
                                    row.OptionalInt(4), KindOf(row, 5)});
        });
  });
  if (!done) return Fail(done.error());
  return tokens;
}

Result<bool> RevokeApiToken(SideStore& store, int64_t id) {
  bool removed = false;
  auto done = store.Transaction([&](SideDb& db) -> Status {
    auto remove = db.Prepare("DELETE FROM api_tokens WHERE id = ?1");
    if (!remove) return Fail(remove.error());
    if (auto ran = remove->Bind(1, id).Run(); !ran) return ran;
    // The count belongs to the last statement that changed rows on this connection, so it is read
    // before the transaction ends and another can run.
    removed = db.Changes() > 0;
    return {};
  });
  if (!done) return Fail(done.error());
  return removed;
}

Result<std::optional<TokenKind>> UseApiToken(SideStore& store, std::string_view hash, int64_t now) {
  std::optional<TokenKind> valid;
  auto done = store.Transaction([&](SideDb& db) -> Status {
    auto select = db.Prepare("SELECT id, expires_at, kind FROM api_tokens WHERE hash = ?1");
    if (!select) return Fail(select.error());
    auto row = select->Bind(1, hash).Step();
    if (!row) return Fail(row.error());
    if (!*row) return {};
    const int64_t id = select->Int(0);
    auto expires = select->OptionalInt(1);
    // The expiry second itself is already too late: with an expiry of 1000, a token works at 999
    // and not at 1000. Returning success with `valid` still empty tells the caller "no such token"
    // rather than "store failed".
    if (expires && *expires <= now) return {};
    valid = KindOf(*select, 2);
    // Writes at most about once a minute per token, however often it is used. With a stored use at
    // 1000, a call at 1059 compares 1000 <= 999 and changes nothing, while one at 1060 moves the
    // time. Matching no row is still success, but a failed update fails the whole call, even
    // though `valid` is already set.
    auto touch = db.Prepare(
        "UPDATE api_tokens SET last_used_at = ?2 WHERE id = ?1 AND "
        "(last_used_at IS NULL OR last_used_at <= ?2 - ?3)");
    if (!touch) return Fail(touch.error());
    return touch->Bind(1, id).Bind(2, now).Bind(3, kLastUseResolution).Run();
  });
  if (!done) return Fail(done.error());
  return valid;
}

Result<std::optional<std::string>> ApiTokenName(SideStore& store, std::string_view hash) {
  std::optional<std::string> name;
  auto done = store.Transaction([&](SideDb& db) -> Status {
    // Expiry is not looked at, so the name of an expired token is still found.
    auto select = db.Prepare("SELECT name FROM api_tokens WHERE hash = ?1");
    if (!select) return Fail(select.error());
    auto row = select->Bind(1, hash).Step();
    if (!row) return Fail(row.error());
    if (*row) name = select->Text(0);
    return {};
  });
  if (!done) return Fail(done.error());
  return name;
}

Status CreateShareLink(SideStore& store, std::string_view hash, std::string_view client_id,
                       int64_t now, int64_t expires_at) {
  return store.Transaction([&](SideDb& db) -> Status {
    // Links past their time are of no more use to anyone.
    auto sweep = db.Prepare("DELETE FROM share_links WHERE expires_at <= ?1");
    if (!sweep) return Fail(sweep.error());
    if (auto swept = sweep->Bind(1, now).Run(); !swept) return swept;
    auto insert = db.Prepare(
        "INSERT INTO share_links (hash, client_id, created_at, expires_at) VALUES (?1, ?2, ?3, "
        "?4)");
    if (!insert) return Fail(insert.error());
    return insert->Bind(1, hash).Bind(2, client_id).Bind(3, now).Bind(4, expires_at).Run();
  });
}

Result<std::optional<std::string>> ShareLinkClient(SideStore& store, std::string_view hash,
                                                   int64_t now) {
  std::optional<std::string> client;
  auto done = store.Transaction([&](SideDb& db) -> Status {
    // This only looks and leaves the link usable. The answer may be outdated by the time the
    // caller acts on it, so UseShareLink has the final say.
    auto select = db.Prepare(
        "SELECT client_id FROM share_links WHERE hash = ?1 AND used_at IS NULL AND "
        "expires_at > ?2");
    if (!select) return Fail(select.error());
    auto row = select->Bind(1, hash).Bind(2, now).Step();
    if (!row) return Fail(row.error());
    if (*row) client = select->Text(0);
    return {};
  });
  if (!done) return Fail(done.error());
  return client;
}

Result<bool> UseShareLink(SideStore& store, std::string_view hash, int64_t now) {
  bool used = false;
  auto done = store.Transaction([&](SideDb& db) -> Status {
    // The test and the mark are one statement, so a link cannot be used twice: the first request
    // sets used_at, and a second one then matches no row and gets false.
    auto update = db.Prepare(
        "UPDATE share_links SET used_at = ?2 WHERE hash = ?1 AND used_at IS NULL AND "
        "expires_at > ?2");
    if (!update) return Fail(update.error());
    if (auto ran = update->Bind(1, hash).Bind(2, now).Run(); !ran) return ran;
    used = db.Changes() == 1;
    return {};
  });
  if (!done) return Fail(done.error());
  return used;
}

Status VoidShareLinks(SideStore& store, std::string_view client_id) {
  return store.Transaction([&](SideDb& db) -> Status {
    // Used and unused links go alike; afterwards a lookup by their hash finds nothing, just as for
    // a hash that never existed.
    auto remove = db.Prepare("DELETE FROM share_links WHERE client_id = ?1");
    if (!remove) return Fail(remove.error());
    return remove->Bind(1, client_id).Run();
  });
}

}  // namespace tunlark::database
