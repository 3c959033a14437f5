#pragma once
// Bearer tokens: JSON Web Tokens in the compact form, signed with HMAC (HS256 in practice) under
// the installation's signing secret, and the Claims record they carry. The writer is used by the
// token issuers, the reader by the access-control layer and the route guards.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessara::server {

// The payload of every bearer token, members in their written order.
struct Claims {
  std::int64_t user_id = 0;
  std::string username;
  std::string access_level;
  bool can_write = false;
  std::optional<std::int64_t> exp;  // seconds since 1970 (UTC); absent: never expires
  std::optional<std::string> scope;  // "media" for media credentials
  std::optional<std::string> device_id;

  bool operator==(const Claims&) const = default;
};

// The message of every refused token; the cause is never told.
inline constexpr std::string_view kInvalidTokenText = "Invalid or expired token";
// Slack allowed on `exp` for clocks that disagree a little.
inline constexpr std::int64_t kJwtLeewaySeconds = 60;

// base64url without padding. The decoder is strict: no padding, only the url-safe alphabet, no
// length of the form 4n+1 and no stray bits in the last character.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

// The token header. Every issuer uses the default: {"typ":"JWT","alg":"HS256"}.
struct JwtHeader {
  std::string typ = "JWT";
  std::string alg = "HS256";
};

// A signing key made from the bytes of the signing secret's text, used as they are (the 64 hex
// characters, never the 32 bytes they spell).
struct HmacKey {
  std::string bytes;
  static HmacKey from_secret(std::string_view secret) { return HmacKey{std::string(secret)}; }
};

// A token that cannot be written; what() is the encoder's failure ("InvalidAlgorithm").
class JwtError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The signed token: header and claims as compact JSON (claims in declaration order, `exp` left out
// when absent, `scope` and `device_id` null when absent), each base64url-encoded, joined by ".",
// then "." and the HMAC of the first two parts. An algorithm outside the HMAC family throws
// JwtError("InvalidAlgorithm").
std::string encode_access_token(const JwtHeader& header, const Claims& claims, const HmacKey& key);

// The credential of a paired device: user 0 named `display_name`, level "local_network", writing
// allowed, no expiry and no scope, `device_id` set; it holds until the device's row is revoked.
// An encoding failure throws AppError::internal("JWT error: ...").
std::string issue_device_token(std::string_view device_id, std::string_view display_name, std::string_view secret);

// Reads and checks a token: HS256 only (the header must name it), signature under the secret's
// text bytes, `exp` (when present) no earlier than now - 60 s, no "aud" member, the payload a
// Claims object with no repeated member. Any failure throws AppError::unauthorized("Invalid or
// expired token").
Claims decode_jwt_claims(std::string_view token, std::string_view secret);
Claims decode_jwt_claims(std::string_view token, std::string_view secret, std::int64_t now_unix);
// The same checks without the exception: nothing when the token is refused.
std::optional<Claims> try_decode_jwt_claims(std::string_view token, std::string_view secret);
std::optional<Claims> try_decode_jwt_claims(std::string_view token, std::string_view secret, std::int64_t now_unix);

}  // namespace tessara::server
