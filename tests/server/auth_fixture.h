#pragma once
// A primary library in a temporary folder with accounts and paired devices, and tokens for them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "db/library.h"
#include "server/jwt.h"
#include "core/app_state.h"
#include "support/test_env.h"

namespace tessara::server::testing {

inline constexpr const char* kTestSecret = "5f2b8c0e9d1a4b3c7e6f5a4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a0f";

inline std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class AuthLibrary {
 public:
  AuthLibrary();

  // Adds an account; returns its id.
  std::int64_t add_user(const std::string& name, const std::string& level, bool can_write, bool active = true);
  void add_device(const std::string& device_id, bool revoked = false);
  void set_user_active(std::int64_t id, bool active);
  void revoke_device(const std::string& device_id);

  // Signed with kTestSecret (or `secret`).
  std::string token(const Claims& claims, const std::string& secret = kTestSecret) const;
  // An account credential as login issues it (30 days), with the given claims.
  static Claims account(std::int64_t id, std::string name, std::string level, bool can_write);
  static Claims device(std::string device_id, std::string name = "Phone");

  const db::DbPool& pool() const { return state->libraries->primary()->pool; }
  const std::filesystem::path& dir() const { return tmp.path(); }

  tessara::testing::TempDir tmp;
  std::shared_ptr<core::AppState> state;
};

}  // namespace tessara::server::testing
