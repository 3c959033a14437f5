#pragma once
// Passwords and PINs are stored only as Argon2 PHC strings. New hashes are Argon2id v=19,
// m=19456, t=2, p=1 with a fresh 16-byte salt and a 32-byte output; verification also accepts
// Argon2i/Argon2d, version 16 and other costs, so older strings keep working at their own cost.
//
// Both calls are pure and CPU- and memory-heavy (about 19 MiB each): run them on the blocking pool.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessara::services {

enum class SecretKind { Pin, Password };

// "$argon2id$v=19$m=19456,t=2,p=1$<22 salt chars>$<43 hash chars>" (97 characters) over the
// secret's bytes as given. Throws AppError::internal("PIN hashing error: ...") or
// ("Password hashing error: ...").
std::string hash_secret(std::string_view secret, SecretKind kind);

// Whether `secret` matches `stored`. A string that is not PHC at all throws
// AppError::internal("Invalid stored hash: ..."); anything else that cannot match (another
// algorithm, version or parameter, no salt or hash, out-of-range costs) is false.
bool verify_secret(std::string_view secret, std::string_view stored);

// The fields of a PHC string, as text.
struct PhcString {
  std::string algorithm;
  std::optional<std::string> version;
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<std::string> salt;
  std::optional<std::string> hash;
};

class PhcError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// $<id>[$v=<version>][$<name>=<value>(,<name>=<value>)*][$<salt>[$<hash>]]; throws PhcError with
// the parser's description ("password hash string missing field", ...).
PhcString parse_phc_string(std::string_view text);

// Unpadded standard Base64 (A-Z a-z 0-9 + /), as PHC strings carry salts and hashes. The decoder
// refuses padding, other characters and non-zero trailing bits.
std::string phc_b64_encode(std::string_view bytes);
std::optional<std::string> phc_b64_decode(std::string_view text);

}  // namespace tessara::services
