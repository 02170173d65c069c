#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "database/guard.h"
#include "server/kept_body.h"

namespace tunlark::server {

// Encoded client-list replies, kept until the records change, so that a list
// request holds the database lock for a lookup instead of an encoding. Every
// change moves the guard's generation (a save, or MarkChanged), which drops
// the kept replies. Used only through a DatabaseGuard, whose lock guards it.
class ClientListCache {
 public:
  // The compact JSON array of the clients whose ServerID is `server_id` (all
  // clients when it is empty), [] when none, with its line feed: kept from
  // an earlier call of the same generation, or encoded now and kept when
  // `server_id` is empty or names a server. Its compressed forms are made
  // once for each generation, by the first reply that wants one.
  std::shared_ptr<const KeptBody> Get(const database::DatabaseGuard& db,
                                      const std::string& server_id);

 private:
  uint64_t generation_ = 0;
  // At most one entry per server and one for all clients.
  std::map<std::string, std::shared_ptr<const KeptBody>, std::less<>> lists_;
};

}  // namespace tunlark::server
