#include "server/list_cache.h"

#include <algorithm>

#include "database/json.h"

namespace tunlark::server {

std::shared_ptr<const KeptBody> ClientListCache::Get(const database::DatabaseGuard& db,
                                                     const std::string& server_id) {
  if (db.Generation() != generation_) {
    lists_.clear();
    generation_ = db.Generation();
  }
  if (auto it = lists_.find(server_id); it != lists_.end()) return it->second;
  std::string text;
  database::WriteJsonArray(
      db->Clients,
      [&](const database::Client& c) { return server_id.empty() || c.ServerID == server_id; },
      false, text);
  text += '\n';
  auto list = std::make_shared<const KeptBody>(std::move(text), kChangingBrotliQuality);
  // Only names the database knows are kept: the cache cannot be made to grow
  // by asking for made-up servers.
  const bool known = server_id.empty() ||
                     std::any_of(db->Servers.begin(), db->Servers.end(),
                                 [&](const database::Server& s) { return s.ID == server_id; });
  if (known) lists_.emplace(server_id, list);
  return list;
}

}  // namespace tunlark::server
