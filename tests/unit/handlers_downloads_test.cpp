/*
 * Checks the two handlers that give a client its WireGuard configuration, one as a .conf download
 * and one as a QR image. The fixture replaces the host's HTTPS lookup with one that returns a
 * fixed public address, so a test can build the expected text itself and compare whole bodies.
 * That replacement also counts its calls and returns no address while the database lock is held,
 * so a handler that asked under the lock would miss the address.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "handler_fixture.h"
#include "records.h"
#include "server/qr.h"
#include "wireguard/client.h"

namespace tunlark::server {
namespace {

using testing::Records;

using testing::HandlerTest;

class DownloadHandlers : public HandlerTest {
 protected:
  DownloadHandlers() {
    // The echo service answers only while nobody holds the database lock.
    host.https_get = [this](const std::string&) -> std::optional<std::string> {
      // Counted before the lock check, so a refused lookup shows up in the totals too.
      ++asked;
      if (testing::LockHeld(app.database)) return std::nullopt;
      return "203.0.113.7";
    };
  }

  // Uses the first server record whatever server the client names, so it fits clients of that
  // server only.
  std::string Expected(const database::Client& client) {
    return wireguard::ClientConfigText(Records(app.database).Servers[0], client, "203.0.113.7")
        .value();
  }

  std::atomic<int> asked = 0;
};

TEST_F(DownloadHandlers, LookupErrors) {
  // The client exists but its server id matches no record, which is the way to the second kind of
  // 404.
  AddClient("c1", "orphan", "gone");
  static const struct {
    const char* target;
    const char* message;
  } cases[] = {
      {"", "Client not found"},
      {"?id=", "Client not found"},
      {"?id=c9", "Client not found"},
      {"?id=c1", "Server not found"},
  };
  for (const auto& c : cases) {
    ExpectError(Call(HandleDownloadConfig, Get(std::string("/api/client/download") + c.target)),
                404, c.message, c.target);
    ExpectError(Call(HandleQRCode, Get(std::string("/api/client/qr") + c.target)), 404, c.message,
                c.target);
  }
  // The id is read from the query string only.
  ExpectError(Call(HandleDownloadConfig, Post("/api/client/download", {{"id", "c1"}})), 404,
              "Client not found");
  // Both lookups fail before the public address is asked for.
  EXPECT_EQ(0, asked);
}

TEST_F(DownloadHandlers, DownloadNamesFileAfterClient) {
  // A run of characters other than letters and digits becomes one underscore, and a leading run is
  // dropped: the third name loses its quote, semicolon and space, and its CR LF turns into "_". A
  // line break left in would end the header and start another.
  static const struct {
    const char* name;
    const char* disposition;
  } cases[] = {
      {"My iPhone", "attachment; filename=My_iPhone.conf"},
      {"Мой-ноутбук 2", "attachment; filename=Мой_ноутбук_2.conf"},
      {"\"; x\r\nSet-Cookie: a", "attachment; filename=x_Set_Cookie_a.conf"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto& client = AddClient("id-" + std::to_string(++n), c.name);
    auto res = Call(HandleDownloadConfig, Get("/api/client/download?id=" +
                                              httplib::detail::encode_query_param(client.ID)));
    EXPECT_EQ(200, res.status) << c.name;
    EXPECT_EQ("application/x-wireguard-profile", res.get_header_value("Content-Type")) << c.name;
    EXPECT_EQ(c.disposition, res.get_header_value("Content-Disposition")) << c.name;
    EXPECT_EQ(Expected(client), res.body) << c.name;
  }
  EXPECT_EQ(3, asked);
}

TEST_F(DownloadHandlers, DisabledClientOfDisabledServerStillDownloads) {
  auto& client = AddClient("c1", "phone");
  client.Enabled = false;
  Records(app.database).Servers[0].Enabled = false;
  auto res = Call(HandleDownloadConfig, Get("/api/client/download?id=c1"));
  EXPECT_EQ(200, res.status);
  EXPECT_EQ(Expected(client), res.body);
  EXPECT_EQ(200, Call(HandleQRCode, Get("/api/client/qr?id=c1")).status);
  // Neither switch matters for reading a configuration, and reading one runs no command.
  EXPECT_TRUE(runner.calls.empty());
}

TEST_F(DownloadHandlers, QRImageHoldsTheDownloadedText) {
  auto& client = AddClient("c1", "phone");
  auto res = Call(HandleQRCode, Get("/api/client/qr?id=c1"));
  EXPECT_EQ(200, res.status);
  EXPECT_EQ("image/png", res.get_header_value("Content-Type"));
  EXPECT_EQ(QRCodePNG(Expected(client), 256).value_or(""), res.body);
  EXPECT_EQ(1, asked);
}

TEST_F(DownloadHandlers, QRTooLongFails) {
  AddClient("c1", "phone");
  // 3000 characters in one field exceed the 2953 bytes that the largest QR code holds in byte
  // mode. The plain download has no such bound.
  Records(app.database).Servers[0].DNS = std::string(3000, '1');
  ExpectError(Call(HandleQRCode, Get("/api/client/qr?id=c1")), 500, "Failed to generate QR code");
  EXPECT_EQ(200, Call(HandleDownloadConfig, Get("/api/client/download?id=c1")).status);
}

}  // namespace
}  // namespace tunlark::server
