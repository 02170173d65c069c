#pragma once

#include <future>
#include <string>

#include "database/guard.h"
#include "database/models.h"

namespace tunlark::testing {

// An enabled server with a value in each field that its file, its peers and
// the replies show: named after its id, port 51820, keys SERVERPRIV and
// SERVERPUB, the next client at .2, no DNS and no PostUp/PostDown. A test
// that wants other values sets them where it builds the record.
inline database::Server TestServer(std::string id = "s1", std::string iface = "wg0",
                                   std::string address = "10.8.0.1/24") {
  database::Server server;
  server.ID = std::move(id);
  server.Name = server.ID;
  server.Interface = std::move(iface);
  server.Address = std::move(address);
  server.PrivateKey = "SERVERPRIV";
  server.PublicKey = "SERVERPUB";
  server.ListenPort = 51820;
  server.Enabled = true;
  server.NextClientIP = 2;
  return server;
}

// An enabled client of `server_id` at `address`, named after its id, with
// the keys PRIV-<id> and PUB-<id>.
inline database::Client TestClient(std::string id, std::string server_id = "s1",
                                   std::string address = "10.8.0.2") {
  database::Client client;
  client.ID = std::move(id);
  client.ServerID = std::move(server_id);
  client.Name = client.ID;
  client.PrivateKey = "PRIV-" + client.ID;
  client.PublicKey = "PUB-" + client.ID;
  client.Address = std::move(address);
  client.Enabled = true;
  return client;
}

// The records of `shared`, for set-up and checks while no other thread runs:
// the guard is gone when the reference is used.
inline database::Database& Records(database::SharedDatabase& shared) {
  database::DatabaseGuard guard(shared);
  return *guard;
}

// True when some thread holds the lock of `shared`. Asked from a thread of
// its own, so that the caller may be the one holding it.
inline bool LockHeld(database::SharedDatabase& shared) {
  return std::async(std::launch::async, [&shared] { return shared.IsLocked(); }).get();
}

}  // namespace tunlark::testing
