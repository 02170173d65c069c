/*
 * Writes and reads the audit log in the side store. AppendAudit inserts an entry and trims old
 * ones within the same transaction, so the log is cut back with each append and needs no separate
 * cleanup. ListAudit reads pages from the new end, using the entry id as the cursor.
 */
#include "database/audit.h"

namespace tunlark::database {

Status AppendAudit(SideStore& store, const AuditEntry& entry) {
  return store.Transaction([&](SideDb& db) -> Status {
    auto insert = db.Prepare(
        "INSERT INTO audit_log (at, actor, actor_kind, address, method, route, object_kind, "
        "object_id, object_name, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
        "RETURNING id");
    if (!insert) return Fail(insert.error());
    insert->Bind(1, entry.At)
        .Bind(2, entry.Actor)
        .Bind(3, entry.ActorKind)
        .Bind(4, entry.Address)
        .Bind(5, entry.Method)
        .Bind(6, entry.Route)
        .Bind(7, entry.ObjectKind)
        .Bind(8, entry.ObjectID)
        .Bind(9, entry.ObjectName)
        .Bind(10, static_cast<int64_t>(entry.Status));
    auto row = insert->Step();
    if (!row) return Fail(row.error());
    // With no row returned the id is 0, and the cut by count then matches nothing, as its bound is
    // negative.
    const int64_t id = *row ? insert->Int(0) : 0;
    if (auto done = insert->Run(); !done) return done;
    // Ids only grow, so both cuts remove from the old end by the key.
    auto trim = db.Prepare("DELETE FROM audit_log WHERE id <= ?1 OR at < ?2");
    if (!trim) return Fail(trim.error());
    // For a new id of 100005 the first bound is 5, which leaves at most the 100000 ids from 6 up.
    // Age is measured from the new entry's own time, and an entry exactly 365 days old stays.
    return trim->Bind(1, id - kAuditKeepEntries).Bind(2, entry.At - kAuditKeepSeconds).Run();
  });
}

Result<std::vector<AuditEntry>> ListAudit(SideStore& store, const AuditQuery& query) {
  std::vector<AuditEntry> entries;
  auto done = store.Transaction([&](SideDb& db) -> Status {
    auto select = db.Prepare(
        "SELECT id, at, actor, actor_kind, address, method, route, object_kind, object_id, "
        "object_name, status FROM audit_log WHERE (?1 = '' OR object_id = ?1) AND id < ?2 "
        "ORDER BY id DESC LIMIT ?3");
    if (!select) return Fail(select.error());
    // Without a cursor the bound is the largest int64_t. The comparison is strict, so passing the
    // last id of one page as before gives the next page without a repeat.
    select->Bind(1, query.object_id).Bind(2, query.before.value_or(INT64_MAX)).Bind(3, query.limit);
    return select->ForEach([&](const Statement& row) {
      // Filled by position: the SELECT's column order must stay the field order of AuditEntry.
      entries.push_back(AuditEntry{row.Int(0), row.Int(1), row.Text(2), row.Text(3), row.Text(4),
                                   row.Text(5), row.Text(6), row.Text(7), row.Text(8), row.Text(9),
                                   static_cast<int>(row.Int(10))});
    });
  });
  if (!done) return Fail(done.error());
  return entries;
}

}  // namespace tunlark::database
