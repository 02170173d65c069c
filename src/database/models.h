#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time.h"

namespace tunlark::database {

using platform::Time;

// A list that remembers whether it is absent (written as null) or an empty
// array ([]): stored files and API replies tell the two apart.
template <typename T>
class List {
 public:
  List() = default;
  List(std::initializer_list<T> items) : items_(items), null_(false) {}

  bool null() const { return null_; }
  // Makes the list absent (null) and empty.
  void SetNull() {
    items_.clear();
    null_ = true;
  }
  // Makes an absent list an empty array; elements stay.
  void SetPresent() { null_ = false; }

  void push_back(T item) {
    items_.push_back(std::move(item));
    null_ = false;
  }
  auto erase(typename std::vector<T>::iterator it) { return items_.erase(it); }
  template <typename Pred>
  void EraseIf(Pred pred) {
    std::erase_if(items_, pred);
  }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  T& operator[](size_t i) { return items_[i]; }
  const T& operator[](size_t i) const { return items_[i]; }
  T& back() { return items_.back(); }
  const T& back() const { return items_.back(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  const std::vector<T>& items() const { return items_; }

  bool operator==(const List&) const = default;

 private:
  std::vector<T> items_;
  bool null_ = true;
};

// config.json: the panel's own settings.
struct Config {
  std::string Port;
  std::string Address;
  std::string Username;
  std::string Password;
  bool operator==(const Config&) const = default;
};

struct PortForward {
  int64_t Port = 0;
  std::string Protocol;  // "tcp", "udp" or "both"
  std::string Description;
  bool operator==(const PortForward&) const = default;
};

// One WireGuard interface.
struct Server {
  std::string ID;
  std::string Name;
  std::string Interface;
  std::string PrivateKey;
  std::string PublicKey;
  std::string Address;  // with its mask, 10.8.0.1/24
  int64_t ListenPort = 0;
  std::string DNS;
  bool Enabled = false;
  Time CreatedAt;
  std::string PostUp;
  std::string PostDown;
  int64_t NextClientIP = 0;
  bool operator==(const Server&) const = default;
};

// A client's own way through the tunnel, kept in tunlark.db (never in
// db.json). Default values mean the configuration every client had before:
// all traffic through the tunnel, the server's DNS, no MTU, the usual
// keep-alive and only the client's own address routed to it.
struct ClientSettings {
  std::vector<std::string> Routes;    // AllowedIPs of its configuration; empty: 0.0.0.0/0
  std::optional<std::string> DNS;     // unset: the server's; empty: no DNS line
  std::optional<int64_t> MTU;         // 1280 to 1500
  std::optional<int64_t> Keepalive;   // seconds, 1 to 65535
  std::vector<std::string> Networks;  // behind the client, routed to it by the server

  bool Empty() const { return *this == ClientSettings{}; }
  bool operator==(const ClientSettings&) const = default;
};

// One peer of one server.
struct Client {
  std::string ID;
  std::string ServerID;
  std::string Name;
  std::string PublicKey;
  std::string PrivateKey;
  std::string Address;  // bare, 10.8.0.2
  bool Enabled = false;
  std::string Comment;
  Time CreatedAt;
  int64_t RxBytes = 0;
  int64_t TxBytes = 0;
  Time LastHandshake;
  std::string Endpoint;
  List<PortForward> PortForwards;
  ClientSettings Settings;  // from tunlark.db; not part of db.json
  bool operator==(const Client&) const = default;
};

// db.json: all servers and all clients, in creation order.
struct Database {
  List<Server> Servers;
  List<Client> Clients;
  bool operator==(const Database&) const = default;
};

// Lookups walk the lists in stored order; the first match wins. Null when
// there is none.
inline Server* FindServer(Database& db, std::string_view id) {
  for (auto& server : db.Servers) {
    if (server.ID == id) return &server;
  }
  return nullptr;
}

inline Client* FindClient(Database& db, std::string_view id) {
  for (auto& client : db.Clients) {
    if (client.ID == id) return &client;
  }
  return nullptr;
}

}  // namespace tunlark::database
