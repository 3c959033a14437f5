/*
 * Writes and checks signed three-part tokens. Writing turns the header and claims into compact
 * JSON, encodes each part, runs the HMAC over the joined text and appends the encoded result.
 * Reading goes the other way and stops at the first failed check: dots, header, signature, then
 * claims and expiry. Inside the reader every refusal is an empty optional; the throwing variants
 * turn that into one error. Nothing is kept between calls, so the caller passes the secret each
 * time.
 */
#include "server/jwt.h"

#include <array>
#include <chrono>
#include <limits>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/app_error.h"
#include "core/base64.h"
#include "core/json.h"
#include "core/time.h"

namespace tessara::server {
namespace {

// Matches the name exactly, case included; the null result is what the writer turns into its
// InvalidAlgorithm error. The reader doesn't come here: it takes HS256 alone, so a token written
// with HS384 or HS512 is refused on reading.
const EVP_MD* digest_for(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &len))
    throw JwtError("HMAC failed");
  // The result is raw bytes, 32 of them for SHA-256, and may contain zeros, hence the explicit
  // length.
  return std::string(reinterpret_cast<const char*>(out), len);
}

// A JSON integer that fits a signed 64-bit value (no fractions, no floats such as 5.0).
std::optional<std::int64_t> as_int64(const core::Json& v) {
  // Tested before the general integer case, which is also true for unsigned numbers:
  // 9223372036854775808 would otherwise come out negative instead of being refused.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// A JSON object parsed from one base64url segment; repeated members refuse it.
std::optional<core::Json> decode_object(std::string_view segment) {
  auto bytes = base64url_decode(segment);
  if (!bytes) return std::nullopt;
  auto parsed = core::parse_strict(*bytes);
  if (!parsed.value || !parsed.value->is_object()) return std::nullopt;
  return std::move(parsed.value);
}

// Optional text members: absent and null both mean none; anything but a string refuses the token.
bool read_optional_text(const core::Json& obj, const char* name, std::optional<std::string>& out) {
  auto it = obj.find(name);
  // Leaves `out` untouched, so the claim keeps its empty default.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The four members looked up first are required and must have the right type, so a null there
// refuses the token. Members not looked up here are ignored.
std::optional<Claims> read_claims(const core::Json& p) {
  Claims c;
  auto user_id = p.find("user_id");
  auto username = p.find("username");
  auto level = p.find("access_level");
  auto can_write = p.find("can_write");
  if (user_id == p.end() || username == p.end() || level == p.end() || can_write == p.end()) return std::nullopt;
  auto id = as_int64(*user_id);
  if (!id || !username->is_string() || !level->is_string() || !can_write->is_boolean()) return std::nullopt;
  c.user_id = *id;
  c.username = username->get<std::string>();
  c.access_level = level->get<std::string>();
  c.can_write = can_write->get<bool>();
  // A null `exp` counts as absent and gives a token without expiry, while 5.0 or "5" refuses it.
  if (auto exp = p.find("exp"); exp != p.end() && !exp->is_null()) {
    auto v = as_int64(*exp);
    if (!v) return std::nullopt;
    c.exp = *v;
  }
  if (!read_optional_text(p, "scope", c.scope) || !read_optional_text(p, "device_id", c.device_id)) return std::nullopt;
  return c;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  return core::base64_encode_unpadded(bytes, core::Base64Alphabet::Url);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  return core::base64_decode_unpadded(text, core::Base64Alphabet::Url);
}

std::string encode_access_token(const JwtHeader& header, const Claims& claims, const HmacKey& key) {
  const EVP_MD* md = digest_for(header.alg);
  if (!md) throw JwtError("InvalidAlgorithm");

  // The ordered type keeps members as inserted, so the order of these assignments fixes the bytes
  // that get signed.
  core::OrderedJson h = core::OrderedJson::object();
  h["typ"] = header.typ;
  h["alg"] = header.alg;

  core::OrderedJson c = core::OrderedJson::object();
  c["user_id"] = claims.user_id;
  c["username"] = claims.username;
  c["access_level"] = claims.access_level;
  c["can_write"] = claims.can_write;
  if (claims.exp) c["exp"] = *claims.exp;
  c["scope"] = claims.scope ? core::OrderedJson(*claims.scope) : core::OrderedJson(nullptr);
  c["device_id"] = claims.device_id ? core::OrderedJson(*claims.device_id) : core::OrderedJson(nullptr);

  std::string signing_input = base64url_encode(core::dump_compact(h));
  signing_input += '.';
  signing_input += base64url_encode(core::dump_compact(c));
  // The MAC covers the encoded text including its dot, and must be taken before the next line
  // moves that text away.
  std::string mac = hmac(md, key.bytes, signing_input);
  std::string token = std::move(signing_input);
  token += '.';
  token += base64url_encode(mac);
  OPENSSL_cleanse(mac.data(), mac.size());
  return token;
}

std::string issue_device_token(std::string_view device_id, std::string_view display_name, std::string_view secret) {
  // Filled by position, so it depends on the field order of Claims; the two empty values are `exp`
  // and `scope`.
  Claims claims{0, std::string(display_name), "local_network", true, std::nullopt, std::nullopt, std::string(device_id)};
  try {
    return encode_access_token(JwtHeader{}, claims, HmacKey::from_secret(secret));
  } catch (const JwtError& e) {
    throw core::AppError::internal(std::string("JWT error: ") + e.what());
  }
}

std::optional<Claims> try_decode_jwt_claims(std::string_view token, std::string_view secret, std::int64_t now_unix) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = token.find('.', first + 1);
  // Exactly two dots are accepted. In "aaa.bbb.ccc" they are at 3 and 7, so the payload below is
  // substr(4, 3) and the signature starts at 8.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;

  auto header = decode_object(token.substr(0, first));
  if (!header) return std::nullopt;
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || alg->get_ref<const std::string&>() != "HS256") return std::nullopt;

  auto signature = base64url_decode(token.substr(second + 1));
  if (!signature) return std::nullopt;
  std::string expected;
  try {
    // Computed over the text as received, never over re-encoded JSON, so member order and spacing
    // in the token don't matter.
    expected = hmac(EVP_sha256(), secret, token.substr(0, second));
  } catch (const JwtError&) {
    return std::nullopt;
  }
  // The sizes are compared first because CRYPTO_memcmp reads the same count from both buffers; its
  // running time doesn't reveal where they differ.
  bool same = signature->size() == expected.size() &&
              CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) == 0;
  if (!same) return std::nullopt;

  // The payload is decoded only once the signature has matched.
  auto payload = decode_object(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  // No audience is expected, so a token addressed to any audience is not for us.
  if (payload->contains("aud")) return std::nullopt;
  auto claims = read_claims(*payload);
  if (!claims) return std::nullopt;
  // With now at 1000 the limit is 940: an `exp` of 940 still passes and 939 is refused.
  // Subtracting from the clock avoids overflow for an `exp` near the 64-bit maximum.
  if (claims->exp && *claims->exp < now_unix - kJwtLeewaySeconds) return std::nullopt;
  return claims;
}

std::optional<Claims> try_decode_jwt_claims(std::string_view token, std::string_view secret) {
  return try_decode_jwt_claims(token, secret, core::unix_seconds_now());
}

Claims decode_jwt_claims(std::string_view token, std::string_view secret, std::int64_t now_unix) {
  auto claims = try_decode_jwt_claims(token, secret, now_unix);
  if (!claims) throw core::AppError::unauthorized(std::string(kInvalidTokenText));
  return std::move(*claims);
}

Claims decode_jwt_claims(std::string_view token, std::string_view secret) {
  return decode_jwt_claims(token, secret, core::unix_seconds_now());
}

}  // namespace tessara::server
