#pragma once

#include <gtest/gtest.h>

#include <string>

#include "database/json.h"
#include "database/store.h"
#include "fake_runner.h"
#include "records.h"
#include "server/app.h"
#include "server/handlers.h"

namespace tunlark::testing {

// An App on a fake host, and requests built the way the HTTP layer hands
// them to the handlers.
class HandlerFixture : public ::testing::Test {
 protected:
  HandlerFixture() : host(FakeHost(runner, dir.path())), app(host) {}

  static httplib::Request Get(const std::string& target) {
    httplib::Request req;
    req.method = "GET";
    req.target = target;
    req.path = target.substr(0, target.find('?'));
    return req;
  }

  static httplib::Request Post(const std::string& path, const httplib::Params& fields) {
    httplib::Request req = Get(path);
    req.method = "POST";
    req.body = httplib::detail::params_to_query_str(fields);
    req.set_header("Content-Type", "application/x-www-form-urlencoded");
    return req;
  }

  using HandlerFn = void (*)(server::App&, const httplib::Request&, httplib::Response&);
  httplib::Response Call(HandlerFn handler, const httplib::Request& req) {
    httplib::Response res;
    handler(app, req, res);
    return res;
  }

  // What db.json holds, or nothing when it was never written.
  std::optional<database::Database> Saved() { return database::LoadDatabase(host.paths).value; }

  static void ExpectError(const httplib::Response& res, int status, const std::string& message,
                          const std::string& label = "") {
    EXPECT_EQ(status, res.status) << label;
    EXPECT_EQ(message + "\n", res.body) << label;
    EXPECT_EQ("text/plain; charset=utf-8", res.get_header_value("Content-Type")) << label;
  }

  // The body of a JSON reply, after checking its form.
  static database::Json Parse(const httplib::Response& res) {
    EXPECT_EQ(200, res.status) << res.body;
    EXPECT_EQ("application/json", res.get_header_value("Content-Type"));
    EXPECT_TRUE(res.body.ends_with("}\n") || res.body.ends_with("]\n")) << res.body;
    return database::Json::parse(res.body, nullptr, false);
  }

  LogCapture log;
  TempDir dir;
  FakeRunner runner;
  FakeClock clock;  // the host's only where a test sets host.clock = &clock
  platform::Host host;
  server::App app;
};

// A HandlerFixture with one enabled server s1 (wg0, 10.8.0.1/24).
class HandlerTest : public HandlerFixture {
 protected:
  HandlerTest() {
    runner.On({"sh", "-c"}, FakeRunner::Answer{"eth0\n", std::nullopt});
    database::Server server = TestServer("s1", "wg0", "10.8.0.1/24");
    server.Name = "office";
    server.DNS = "8.8.8.8, 1.1.1.1";
    Records(app.database).Servers.push_back(server);
  }

  database::Client& AddClient(std::string id, std::string name, std::string server_id = "s1") {
    database::Client client =
        TestClient(std::move(id), std::move(server_id),
                   "10.8.0." + std::to_string(Records(app.database).Servers[0].NextClientIP++));
    client.Name = std::move(name);
    Records(app.database).Clients.push_back(client);
    return Records(app.database).Clients.back();
  }
};

}  // namespace tunlark::testing
