// `wg show IF dump` output: only the clients of the server being read whose
// key appears change, and only in the four statistics fields.
#include <cstddef>
#include <cstdint>
#include <string>

#include "database/models.h"
#include "fuzz_check.h"
#include "wireguard/stats.h"

using namespace tunlark::database;

namespace {

Client MakeClient(std::string id, std::string server_id, std::string key) {
  Client c;
  c.ID = std::move(id);
  c.ServerID = std::move(server_id);
  c.Name = "n" + c.ID;
  c.PublicKey = std::move(key);
  c.Address = "10.8.0.2";
  c.Enabled = true;
  return c;
}

// A client with its statistics fields set back to `base`'s.
Client WithoutStats(Client c, const Client& base) {
  c.RxBytes = base.RxBytes;
  c.TxBytes = base.TxBytes;
  c.Endpoint = base.Endpoint;
  c.LastHandshake = base.LastHandshake;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dump(reinterpret_cast<const char*>(data), size);
  Database db;
  Server server;
  server.ID = "s1";
  server.Interface = "wg0";
  server.Enabled = true;
  db.Servers.push_back(server);
  // Short keys, so that the fuzzer finds them; the third belongs elsewhere.
  db.Clients.push_back(MakeClient("c1", "s1", "A"));
  db.Clients.push_back(MakeClient("c2", "s1", "B="));
  db.Clients.push_back(MakeClient("c3", "s2", "A"));
  const Database before = db;

  tunlark::wireguard::ApplyServerDump(db, server, dump);

  FUZZ_CHECK(db.Servers == before.Servers);
  FUZZ_CHECK(db.Clients.size() == before.Clients.size());
  FUZZ_CHECK(db.Clients[2] == before.Clients[2]);
  for (size_t i = 0; i < 2; ++i) {
    FUZZ_CHECK(WithoutStats(db.Clients[i], before.Clients[i]) == before.Clients[i]);
    FUZZ_CHECK(db.Clients[i].LastHandshake.IsZero() || db.Clients[i].LastHandshake.seconds > 0);
  }
  return 0;
}
