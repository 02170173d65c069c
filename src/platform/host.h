#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/command_runner.h"
#include "platform/https.h"
#include "platform/sockets.h"

namespace tunlark::platform {

// Where the program keeps its files on the host. Tests point these at
// temporary folders.
struct Paths {
  std::filesystem::path opt_dir = "/opt/tunlark";
  std::filesystem::path wireguard_dir = "/etc/wireguard";
  std::filesystem::path unit_file = "/etc/systemd/system/tunlark.service";
  std::filesystem::path bin_link = "/usr/local/bin/tunlark";
  std::filesystem::path os_release = "/etc/os-release";

  std::filesystem::path ConfigFile() const { return opt_dir / "config.json"; }
  std::filesystem::path DatabaseFile() const { return opt_dir / "db.json"; }
  std::filesystem::path PidFile() const { return opt_dir / "tunlark.pid"; }
  std::filesystem::path SideStoreFile() const { return opt_dir / "tunlark.db"; }
  std::filesystem::path InstalledBinary() const { return opt_dir / "tunlark"; }
  // Copies of configuration files that the reconciliation took off the host.
  std::filesystem::path RemovedDir() const { return opt_dir / "removed"; }
  // "/etc/wireguard/NAME.conf"
  std::filesystem::path InterfaceConfig(const std::string& name) const {
    return wireguard_dir / (name + ".conf");
  }
};

// Answers the body of an HTTPS GET, or nothing when the request failed.
using HttpsFetch = std::function<std::optional<std::string>(const std::string& url)>;

// Sends one POST and answers the reply's status.
using HttpPoster = std::function<Result<int>(const HttpPost& request)>;

// Answers the ports the host itself listens on.
using ListeningPortsProbe = std::function<Result<ListeningPorts>()>;

// Everything through which the program acts on the host: child processes,
// file locations, the clock, the public-address service and the host's own
// sockets.
struct Host {
  CommandRunner* runner = nullptr;
  const platform::Clock* clock = &SystemClock();  // tests set a clock of their own
  Paths paths;
  std::string echo_url;                 // the public IP-echo service
  HttpsFetch https_get;                 // empty: a real HTTPS request with verified certificates
  ListeningPortsProbe listening_ports;  // empty: the tables of /proc/net
  HttpPoster http_post;                 // empty: a real request

  CommandRunner& Runner() const { return *runner; }
  const platform::Clock& Clock() const { return *clock; }
  // The body of an HTTPS GET through the hook, or the real request.
  std::optional<std::string> HttpsGet(const std::string& url) const;
  // A POST through the hook, or the real request.
  Result<int> Post(const HttpPost& request) const {
    return http_post ? http_post(request) : SendHttpPost(request);
  }
  // The ports the host listens on, through the hook or from /proc/net.
  Result<ListeningPorts> ListeningPortsNow() const {
    return listening_ports ? listening_ports() : ReadListeningPorts();
  }
};

// The real host: a ProcessRunner, the fixed paths and the compiled-in
// echo service.
Host& RealHost();

}  // namespace tunlark::platform
