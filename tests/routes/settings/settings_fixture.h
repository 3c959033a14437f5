#pragma once
// The /api/settings routes with /api/library beside them on the real listener, behind the real
// access-control layer, with an injectable caller, a hand-moved clock for PIN lockouts, bearer
// credentials for accounts, and a reader of the library event stream.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "routes/directories/directory_server.h"
#include "routes/library/routes.h"
#include "routes/settings/routes.h"
#include "server/jwt.h"
#include "support/test_env.h"

namespace tessara::routes::settings::testing {

using directories::testing::DirectoryServer;
using directories::testing::ExtraRoutes;
using directories::testing::Reply;

// A steady clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> offset_ns = std::make_shared<std::atomic<std::int64_t>>(0);
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  services::PinAttempts::Clock clock() const {
    return [offset = offset_ns, base = base] { return base + std::chrono::nanoseconds(offset->load()); };
  }
  void advance(std::chrono::nanoseconds d) const { offset_ns->fetch_add(d.count()); }
};

class SettingsServer : public DirectoryServer {
 public:
  explicit SettingsServer(ManualClock clock = {})
      : DirectoryServer(ExtraRoutes{"/api",
                                    [clock](server::RouteGroup& api, std::shared_ptr<core::AppState> state) {
                                      auto settings = api.group("/settings");
                                      register_settings_routes(
                                          settings, state, {std::make_shared<services::PinAttempts>(clock.clock())});
                                      auto library = api.group("/library");
                                      library::register_library_routes(library, state);
                                    },
                                    true}),
        clock_(clock) {}

  const ManualClock& clock() const { return clock_; }
  std::filesystem::path settings_file() const { return primary().root / "settings.json"; }
  core::Json stored() const { return core::Json::parse(tessara::testing::read_file(settings_file())); }
  void store(const core::Json& value) const { tessara::testing::write_file(settings_file(), core::dump_pretty(value)); }
  void store_text(const std::string& text) const { tessara::testing::write_file(settings_file(), text); }
  // Changes whenever the file is replaced (every write is a rename of a new file).
  ino_t file_inode() const {
    struct stat st {};
    ::stat(settings_file().c_str(), &st);
    return st.st_ino;
  }

  // A bearer credential of a new account with that access level and write flag.
  std::string account_token(const std::string& name, const std::string& level, bool can_write) {
    exec(primary(), "INSERT INTO users (username, password_hash, access_level, can_write) VALUES ('" + name +
                        "', 'x', '" + level + "', " + (can_write ? "1" : "0") + ")");
    const auto id = query_int(primary(), "SELECT id FROM users WHERE username = '" + name + "'");
    server::Claims claims{id, name, level, can_write, std::nullopt, std::nullopt, std::nullopt};
    return server::encode_access_token(server::JwtHeader{}, claims, server::HmacKey::from_secret(state().signing_secret));
  }

 private:
  ManualClock clock_;
};

// GET /api/library/events read as it comes, on its own connection.
class EventReader {
 public:
  explicit EventReader(std::uint16_t port);
  ~EventReader();
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;
  // The data of the next `n` events of `type` (waits, bounded).
  std::vector<core::Json> next(const std::string& type, std::size_t n);

 private:
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace tessara::routes::settings::testing
