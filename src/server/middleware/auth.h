#pragma once
// Bearer credentials of callers: the identity re-check against accounts and paired devices, and
// the two route guards built on the token reader (server/jwt.h).
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.h"
#include "server/jwt.h"

namespace tessara::db {
class DbPool;
}

namespace tessara::core {
struct AppState;
}

namespace tessara::server {

inline constexpr std::string_view kMissingAuthorizationText = "Missing Authorization header";
inline constexpr std::string_view kAuthorizationFormatText =
    "Invalid Authorization header format. Expected: Bearer <token>";
inline constexpr std::string_view kScopedTokenText = "Scoped token cannot be used for authenticated requests";
inline constexpr std::string_view kIdentityRevokedText = "Credential identity is disabled or revoked";
inline constexpr std::string_view kCreationNeedsWriteText = "Creation requires write access";
inline constexpr std::string_view kCreationCredentialRefusedText = "Invalid or revoked creation credential";

// True when every byte is visible ASCII (0x20-0x7E) or a tab: the only header values credentials
// are read from.
bool is_visible_ascii(std::string_view value);

// The token of an Authorization value "Bearer <token>" or "bearer <token>" (exactly that prefix,
// nothing trimmed); nothing for any other value.
std::optional<std::string_view> bearer_token(std::string_view authorization);

// Re-reads who stands behind a credential, in library.db of the primary library. A device
// credential passes unchanged while its paired device exists and is not revoked. Any other
// credential must name an active account, whose current name, level and write flag replace those
// in the token. Nothing on a revoked device, an unknown or inactive account, or any database
// failure. Synchronous: callers on the io threads run it through run_blocking.
std::optional<Claims> check_credential_identity(const Claims& claims, const db::DbPool& pool);

// What require_bearer_auth found: the refreshed claims, or the refusal's text.
struct BearerAuth {
  std::optional<Claims> claims;
  std::string error;

  explicit operator bool() const { return claims.has_value(); }
};

// The caller's account or device credential from the Authorization header: present and visible
// ASCII, "Bearer " form, a valid unscoped token, an identity that still holds. The caller turns a
// refusal's text into its own answer. Does not look at the caller's address. The identity re-check
// runs on the blocking pool. `headers` must stay alive until the result is ready.
asio::awaitable<BearerAuth> require_bearer_auth(const Headers& headers, std::string secret, const core::AppState& state);
asio::awaitable<BearerAuth> require_bearer_auth(const Headers& headers, std::string secret, const db::DbPool& pool);

// The guard of the creation routes: with no Authorization header only a loopback peer (127.x.x.x
// or exactly ::1) is let in; with one, it must be a valid credential with write access. Throws
// AppError: 401 "Creation requires write access" (no header, other address), 401 "Invalid or
// revoked creation credential" (bad credential), 403 "Creation requires write access" (read-only).
asio::awaitable<void> require_creation_access(const core::AppState& state, const Request& req);

}  // namespace tessara::server
