#pragma once

#include <cstdint>
#include <string>

#include "database/models.h"
#include "platform/error.h"
#include "platform/host.h"

namespace tunlark::wireguard {

using database::Client;
using database::Database;

// No error when no forward of `db` takes `port` for one of the protocols of
// `protocol`; else "порт N/P уже используется".
Status CheckForwardFree(const Database& db, int64_t port, const std::string& protocol);

// Adds a forward to `client` (an entry of db.Clients) after the conflict test
// over the whole database, and installs its rules when the client is
// enabled. On any failure nothing stays: rules added are removed again and
// the forward leaves the list.
Status AddPortForward(platform::Host& host, Database& db, Client& client, int64_t port,
                      const std::string& protocol, const std::string& description);

// Removes the forward with exactly this port and protocol text and deletes
// its rules. "проброс порта не найден" when there is none.
Status RemovePortForward(platform::Host& host, Client& client, int64_t port,
                         const std::string& protocol);

// Sets the description of the forward with exactly this port and protocol
// text; no rule changes. "проброс порта не найден" when there is none.
Status UpdatePortForward(Client& client, int64_t port, const std::string& protocol,
                         const std::string& description);

// Installs the rules of every forward of an enabled client; failures logged.
void ApplyAllPortForwards(platform::Host& host, const Client& client);

// Deletes the rules of every forward of the client, silently.
void RemoveAllPortForwardRules(platform::Host& host, const Client& client);

// Installs one forward's rules; stops at the first failing command.
Status applyPortForwardRules(platform::Host& host, const Client& client, int64_t port,
                             const std::string& protocol);

// Deletes one forward's rules, passing over failures.
void removePortForwardRules(platform::Host& host, const Client& client, int64_t port,
                            const std::string& protocol);

}  // namespace tunlark::wireguard
