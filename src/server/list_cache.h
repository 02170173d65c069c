#pragma once

#include <map>
#include <memory>
#include <string>

#include "database/models.h"

namespace tunlark::server {

// Encoded client-list replies, kept until the database changes, so that a
// list request holds the database lock for a lookup instead of an encoding.
// Every change of the database ends in a save; the saver drops the entries
// (App::Save, the statistics passes). Guarded by the database lock.
class ClientListCache {
 public:
  // The compact JSON array of the clients whose ServerID is `server_id` (all
  // clients when it is empty), [] when none: from the cache, or encoded now
  // and kept when `server_id` is empty or names a server.
  std::shared_ptr<const std::string> Get(const database::Database& db,
                                         const std::string& server_id);

  // Drops every entry; the next Get encodes again.
  void Clear() { lists_.clear(); }

 private:
  // At most one entry per server and one for all clients.
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> lists_;
};

}  // namespace tunlark::server
