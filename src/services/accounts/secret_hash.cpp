/*
 * Turns secrets into Argon2 PHC strings and checks secrets against stored ones. Hashing draws a
 * salt, runs Argon2id at fixed costs and joins the parts as text. Verifying goes the other way:
 * the parser settles the syntax and throws on bad text, accepted_params turns the fields into
 * numbers and bytes or answers nullopt, and Argon2 runs again with the stored salt and costs so
 * that the two outputs can be compared. Both directions take their work area from one small list
 * that all threads share under a mutex.
 */
#include "services/accounts/secret_hash.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "core/base64.h"

namespace tessara::services {
namespace {

// These costs appear a second time as text in the prefix that hash_secret writes; change both
// together, or new hashes will be verified at costs other than those they were made with. They are
// also the defaults for stored strings that leave out m, t or p, so a change alters how those are
// verified.
constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
// Bounds on the decoded hash, in bytes. The stored hash decides how much output verification asks
// of Argon2.
constexpr std::size_t kMinOutput = 10;
constexpr std::size_t kMaxOutput = 64;
constexpr std::size_t kMaxKeyId = 8;
constexpr std::size_t kMaxData = 32;
constexpr std::uint32_t kMaxLanes = 0xFFFFFF;

// Argon2's work area (19 MiB with our parameters) is kept for the next hash. A fresh one is paged in
// 4 KiB at a time on first touch, which costs several times the hash itself, and each of the blocking
// pool's threads would otherwise keep its own copy in its allocator arena. Argon2 wipes the area
// before handing it back.
constexpr std::size_t kKeptWorkAreas = 2;

// An area in the list belongs to the list; taking it removes the entry, so two runs can never hold
// the same memory.
struct WorkAreas {
  std::mutex mu;
  std::vector<std::pair<std::uint8_t*, std::size_t>> kept;
};

WorkAreas& work_areas() {
  static auto* areas = new WorkAreas;  // lives until exit, like the pool threads that use it
  return *areas;
}

// Argon2's allocate callback. Only an area of exactly the requested size is reused, so a stored
// string with other costs gets its own. The lock covers the search alone; malloc runs outside it
// and does not hold up other threads.
int take_work_area(std::uint8_t** memory, std::size_t bytes) {
  WorkAreas& w = work_areas();
  {
    std::lock_guard lock(w.mu);
    for (auto it = w.kept.begin(); it != w.kept.end(); ++it) {
      if (it->second != bytes) continue;
      *memory = it->first;
      w.kept.erase(it);
      return ARGON2_OK;
    }
  }
  *memory = static_cast<std::uint8_t*>(std::malloc(bytes));
  return *memory ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

// Argon2's free callback. When three runs end together and the list is empty, the first two areas
// are kept and the third is freed.
void give_back_work_area(std::uint8_t* memory, std::size_t bytes) {
  WorkAreas& w = work_areas();
  {
    std::lock_guard lock(w.mu);
    if (w.kept.size() < kKeptWorkAreas) {
      w.kept.emplace_back(memory, bytes);
      return;
    }
  }
  std::free(memory);
}

// The caller fills in everything but the callbacks. Errors come back as Argon2 codes, because
// hash_secret throws on them while verify_secret answers false.
int run_argon2(argon2_context& ctx, argon2_type type) {
  ctx.allocate_cbk = take_work_area;
  ctx.free_cbk = give_back_work_area;
  return argon2_ctx(&ctx, type);
}

int b64_value(char c) { return core::base64_value(c, core::Base64Alphabet::Standard); }

bool is_ident_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool is_value_char(char c) { return b64_value(c) >= 0 || c == '.' || c == '-'; }

// Keeps empty pieces and returns at least one: "$a$" gives "", "a" and "". The pieces are views
// into `s` and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// A decimal without sign or leading zeros that fits 32 bits.
std::optional<std::uint32_t> decimal(std::string_view s) {
  // "0" passes, "007" does not.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow such as 4294967296 sets ec; text after the digits, as in "19x", leaves end short of
  // the end of the input.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void check_ident(std::string_view id, const char* what) {
  if (id.empty() || id.size() > 32) throw PhcError(std::string("invalid ") + what + ": length");
  for (char c : id)
    if (!is_ident_char(c)) throw PhcError(std::string("invalid ") + what + ": character");
}

std::string kind_prefix(SecretKind kind) {
  return kind == SecretKind::Pin ? "PIN hashing error: " : "Password hashing error: ";
}

// What one Argon2 run needs, in binary form. The initial values stand for fields the stored string
// omits: without a version it is read as 19 (0x13), without costs at the current ones.
struct VerifyParams {
  argon2_type type = Argon2_id;
  std::uint32_t version = ARGON2_VERSION_13;
  std::uint32_t m = kMemoryKib, t = kPasses, p = kLanes;
  std::string ad;
  std::string salt;
  std::string hash;
};

// The parameters a parsed string asks for; nullopt when this system does not accept them.
std::optional<VerifyParams> accepted_params(const PhcString& phc) {
  if (!phc.salt || !phc.hash) return std::nullopt;
  VerifyParams v;
  if (phc.algorithm == "argon2id") v.type = Argon2_id;
  else if (phc.algorithm == "argon2i") v.type = Argon2_i;
  else if (phc.algorithm == "argon2d") v.type = Argon2_d;
  else return std::nullopt;
  if (phc.version) {
    auto n = decimal(*phc.version);
    // The constants are 0x10 and 0x13, so the text must be "16" or "19" in decimal.
    if (!n || (*n != ARGON2_VERSION_10 && *n != ARGON2_VERSION_13)) return std::nullopt;
    v.version = *n;
  }
  for (const auto& [name, value] : phc.params) {
    if (name == "m" || name == "t" || name == "p") {
      // One assignment serves all three costs: the conditional below selects the field itself, not
      // its value.
      auto n = decimal(value);
      if (!n) return std::nullopt;
      (name == "m" ? v.m : name == "t" ? v.t : v.p) = *n;
    } else if (name == "keyid") {
      // Only an identifier of the key: checked, never part of the computation.
      auto bytes = phc_b64_decode(value);
      if (!bytes || bytes->size() > kMaxKeyId) return std::nullopt;
    } else if (name == "data") {
      auto bytes = phc_b64_decode(value);
      if (!bytes || bytes->size() > kMaxData) return std::nullopt;
      // Passed to Argon2 as associated data, so unlike keyid it changes the output.
      v.ad = std::move(*bytes);
    } else {
      // An unknown parameter might change the result, so it refuses the string instead of being
      // ignored.
      return std::nullopt;
    }
  }
  // Checked after the loop because the parameters may come in any order. Argon2 needs at least 8
  // KiB for each lane: p=4 requires m of 32 or more.
  if (v.t < 1 || v.p < 1 || v.p > kMaxLanes || static_cast<std::uint64_t>(v.m) < 8ull * v.p) return std::nullopt;
  auto salt = phc_b64_decode(*phc.salt);
  auto hash = phc_b64_decode(*phc.hash);
  if (!salt || !hash || hash->size() < kMinOutput || hash->size() > kMaxOutput) return std::nullopt;
  v.salt = std::move(*salt);
  v.hash = std::move(*hash);
  return v;
}

}  // namespace

std::string phc_b64_encode(std::string_view bytes) {
  return core::base64_encode_unpadded(bytes, core::Base64Alphabet::Standard);
}

std::optional<std::string> phc_b64_decode(std::string_view text) {
  return core::base64_decode_unpadded(text, core::Base64Alphabet::Standard);
}

// Walks the fields with `i`, which moves on only when an optional part is present. The usual
// string splits into six: an empty one before the first '$', algorithm, version, parameters, salt
// and hash. Only syntax is judged here; whether the values are supported is left to
// accepted_params.
PhcString parse_phc_string(std::string_view text) {
  if (text.empty()) throw PhcError("password hash string missing field");
  auto fields = split(text, '$');
  if (!fields[0].empty() || fields.size() < 2) throw PhcError("password hash string missing field");
  PhcString out;
  check_ident(fields[1], "algorithm");
  out.algorithm = std::string(fields[1]);
  std::size_t i = 2;
  // A field with a comma is a parameter list even if it starts with "v=", so "v=1,m=2" yields a
  // parameter named v.
  if (i < fields.size() && fields[i].starts_with("v=") && fields[i].find(',') == std::string_view::npos) {
    if (!decimal(fields[i].substr(2))) throw PhcError("invalid parameter value: version");
    out.version = std::string(fields[i].substr(2));
    ++i;
  }
  // The salt alphabet has no '=', so one such character is enough to tell parameters from a salt.
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    for (auto pair : split(fields[i], ',')) {
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) throw PhcError("invalid parameter: missing '='");
      // Cut at the first '='; a second one ends up in the value and fails the character check.
      auto name = pair.substr(0, eq);
      auto value = pair.substr(eq + 1);
      check_ident(name, "parameter name");
      if (value.empty() || value.size() > 64) throw PhcError("invalid parameter value: length");
      for (char c : value)
        if (!is_value_char(c)) throw PhcError("invalid parameter value: character");
      // Without this a later value would silently replace an earlier one in accepted_params.
      for (const auto& seen : out.params)
        if (seen.first == name) throw PhcError("duplicate parameter");
      out.params.emplace_back(std::string(name), std::string(value));
    }
    ++i;
  }
  if (i < fields.size()) {
    auto salt = fields[i++];
    // Length and alphabet only. A salt that passes but does not decode makes accepted_params
    // return nullopt, so verification is false rather than an error.
    if (salt.size() < 4) throw PhcError("salt invalid: value too short");
    if (salt.size() > 64) throw PhcError("salt invalid: value too long");
    for (char c : salt)
      if (b64_value(c) < 0) throw PhcError("salt invalid: invalid character");
    out.salt = std::string(salt);
  }
  if (i < fields.size()) {
    auto hash = fields[i++];
    // Decoded here only as a test; the text is kept and accepted_params decodes it again.
    if (!phc_b64_decode(hash)) throw PhcError("Base64 encoding error: invalid hash");
    out.hash = std::string(hash);
  }
  if (i < fields.size()) throw PhcError("password hash string contains trailing data");
  return out;
}

std::string hash_secret(std::string_view secret, SecretKind kind) {
  std::array<unsigned char, kSaltBytes> salt{};
  // Never a hash without a fresh random salt.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
    throw core::AppError::internal(kind_prefix(kind) + "random number generator failed");
  std::array<unsigned char, kHashBytes> out{};
  // Argon2's lengths are 32-bit, so the size is tested before it is narrowed below.
  if (secret.size() > std::numeric_limits<std::uint32_t>::max())
    throw core::AppError::internal(kind_prefix(kind) + argon2_error_message(ARGON2_PWD_TOO_LONG));
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // The context wants a mutable pointer, but with the default flags Argon2 does not clear the
  // password, so the caller's bytes stay unchanged.
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(secret.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(secret.size());
  ctx.salt = salt.data();
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = kPasses;
  ctx.m_cost = kMemoryKib;
  ctx.lanes = kLanes;
  ctx.threads = kLanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = run_argon2(ctx, Argon2_id);
  if (rc != ARGON2_OK) throw core::AppError::internal(kind_prefix(kind) + argon2_error_message(rc));
  std::string phc = "$argon2id$v=19$m=19456,t=2,p=1$";
  // Unpadded Base64 carries 6 bits a character: 128 salt bits need 22 characters and 256 output
  // bits need 43.
  phc += phc_b64_encode(std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()));
  phc += '$';
  phc += phc_b64_encode(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
  return phc;
}

// Runs Argon2 at the cost the stored string names, so time and memory vary with the string.
bool verify_secret(std::string_view secret, std::string_view stored) {
  PhcString phc;
  try {
    phc = parse_phc_string(stored);
  } catch (const PhcError& e) {
    throw core::AppError::internal(std::string("Invalid stored hash: ") + e.what());
  }
  auto params = accepted_params(phc);
  if (!params) return false;
  // Sized like the stored hash because Argon2 mixes the output length into its result: a shorter
  // output is not the start of a longer one.
  std::string out(params->hash.size(), '\0');
  argon2_context ctx{};
  ctx.out = reinterpret_cast<std::uint8_t*>(out.data());
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(secret.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(secret.size());
  ctx.salt = reinterpret_cast<std::uint8_t*>(params->salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(params->salt.size());
  ctx.ad = params->ad.empty() ? nullptr : reinterpret_cast<std::uint8_t*>(params->ad.data());
  ctx.adlen = static_cast<std::uint32_t>(params->ad.size());
  ctx.t_cost = params->t;
  ctx.m_cost = params->m;
  ctx.lanes = params->p;
  ctx.threads = 1;  // the result does not depend on it; callers already run on a pool thread
  ctx.version = params->version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // The narrowed pwdlen above would be wrong for such a secret; returning here keeps it from
  // reaching Argon2.
  if (secret.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  // Any Argon2 error counts as no match, for example a salt under its 8-byte minimum, which the
  // parser lets through.
  if (run_argon2(ctx, params->type) != ARGON2_OK) return false;
  // The comparison takes the same time wherever the first difference lies. Both buffers have the
  // same length, as `out` was sized from the hash.
  return CRYPTO_memcmp(out.data(), params->hash.data(), out.size()) == 0;
}

}  // namespace tessara::services
