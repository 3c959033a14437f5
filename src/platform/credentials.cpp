/*
 * Encrypts and decrypts byte strings with AES-256-GCM under a 32-byte key file in the user's
 * configuration folder. A blob is magic, version, nonce, ciphertext and tag, in that order, and
 * both directions compute their offsets from the same constants. Protecting creates the key when
 * there is none; unprotecting refuses instead, since a new key could not open an old blob. The key
 * is read from disk on each call and wiped from memory afterwards.
 */
#include "platform/credentials.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/text.h"

namespace tessara::platform {
namespace {

// Mixed into every protection as associated data: a blob only opens with the same constant.
constexpr char kEntropy[] = "tessara.credential-guard.7Qm4Xv2Lp9K";
// The cipher calls pass this length as the literal 36, so a constant of another length must not
// compile; the subtracted 1 is the terminating zero.
static_assert(sizeof kEntropy - 1 == 36);

constexpr std::uint8_t kMagic[4] = {'T', 'S', 'C', 'P'};
constexpr std::uint8_t kVersion = 1;
// 4 + 1 = 5, so the nonce starts at offset 5 and the ciphertext at 17. A 10-byte secret gives a
// blob of 5 + 12 + 10 + 16 = 43 bytes.
constexpr std::size_t kHeaderLen = sizeof kMagic + 1;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kKeyLen = 32;

[[noreturn]] void fail(std::errc code, const std::string& what) {
  throw std::system_error(std::make_error_code(code), what);
}
// Takes the error number as a value so that callers can save errno before a cleanup call changes
// it.
[[noreturn]] void fail_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// An empty variable counts as unset. With neither variable usable the account's passwd entry
// decides, and without that it throws rather than build a path relative to the working directory.
std::filesystem::path credential_config_home() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return x;
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  if (!home || !*home) fail(std::errc::no_such_file_or_directory, "no home folder for the credential key");
  return std::filesystem::path(home) / ".config";
}

// OPENSSL_cleanse is used because a plain memset of a dying object may be optimised away. The
// destructor also runs when an exception passes through.
struct Key {
  std::uint8_t bytes[kKeyLen];
  ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Reads the key; false when there is none yet.
bool read_key(const std::filesystem::path& path, Key& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT means "no key yet". Any other failure throws, so an unreadable key is not taken
    // for a missing one; O_NOFOLLOW makes a symlink at this name such a failure.
    if (errno == ENOENT) return false;
    fail_errno(errno, "open credential key");
  }
  std::size_t got = 0;
  std::uint8_t extra;
  for (;;) {
    // Once 32 bytes are in, one more byte is requested into `extra` to notice a file that is too
    // long: 33 bytes end with got = 33, a 20-byte file with got = 20, and both are reported as
    // damaged.
    std::uint8_t* dst = got < kKeyLen ? key.bytes + got : &extra;
    std::size_t want = got < kKeyLen ? kKeyLen - got : 1;
    ssize_t n = ::read(fd, dst, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail_errno(err, "read credential key");
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > kKeyLen) break;
  }
  ::close(fd);
  if (got != kKeyLen) fail(std::errc::io_error, "credential key is damaged");
  return true;
}

void write_all(int fd, const std::uint8_t* p, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno(errno, "write credential key");
    }
    // Without this a write that returns 0 would repeat forever.
    if (n == 0) fail(std::errc::io_error, "write credential key made no progress");
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

// Creates the key on first use. It is written whole into a private temporary file and then
// linked to its name, so a racing process either wins or reads the complete key of the winner.
void create_key(const std::filesystem::path& path, Key& key) {
  const auto dir = path.parent_path();
  std::filesystem::create_directories(dir.parent_path());
  // An existing folder is fine here; the lstat below then rejects a symlink or a file of that
  // name.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail_errno(errno, "create credential folder");
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) fail_errno(errno, "credential folder");
  if (!S_ISDIR(st.st_mode)) fail(std::errc::not_a_directory, "credential folder is not a folder");
  if ((st.st_mode & 0777) != 0700 && st.st_uid == ::geteuid() && ::chmod(dir.c_str(), 0700) != 0)
    fail_errno(errno, "protect credential folder");

  // Kept apart from `key`, which must end up holding the winner's bytes if another process links
  // first.
  Key fresh;
  if (RAND_bytes(fresh.bytes, kKeyLen) != 1) fail(std::errc::io_error, "random number generator failed");
  const auto temp = dir / (".credential.key." + core::uuid_v4() + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail_errno(errno, "create credential key");
  try {
    write_all(fd, fresh.bytes, kKeyLen);
    // The bytes must reach the disk before the final name exists, or a crash could leave a named
    // but incomplete key.
    if (::fsync(fd) != 0) fail_errno(errno, "fsync credential key");
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  ::close(fd);
  // link fails with EEXIST where a rename would replace the other process's key and make blobs
  // already written under it impossible to open.
  int rc = ::link(temp.c_str(), path.c_str());
  int err = errno;
  ::unlink(temp.c_str());
  if (rc != 0) {
    if (err == EEXIST && read_key(path, key)) return;  // another process was first
    fail_errno(err, "create credential key");
  }
  // Syncing the folder makes the new name itself durable; a failure here is ignored because the
  // key is already in place.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  std::memcpy(key.bytes, fresh.bytes, kKeyLen);
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

void check(int ok, const char* what) {
  if (ok != 1) fail(std::errc::io_error, what);
}

}  // namespace

std::filesystem::path credential_key_path() { return credential_config_home() / "tessara" / "credential.key"; }

Bytes protect_credential(const Bytes& plain) {
  // The cipher call takes its length as an int, and this limit keeps the cast below in range.
  if (plain.size() > (1u << 30)) fail(std::errc::value_too_large, "credential too large");
  const auto path = credential_key_path();
  Key key;
  if (!read_key(path, key)) create_key(path, key);

  Bytes blob(kHeaderLen + kNonceLen + plain.size() + kTagLen);
  std::memcpy(blob.data(), kMagic, sizeof kMagic);
  blob[sizeof kMagic] = kVersion;
  std::uint8_t* nonce = blob.data() + kHeaderLen;
  std::uint8_t* out = nonce + kNonceLen;
  // Each blob needs its own nonce: repeating one under the same key breaks GCM.
  if (RAND_bytes(nonce, kNonceLen) != 1) fail(std::errc::io_error, "random number generator failed");

  CipherCtx c;
  if (!c.ctx) fail(std::errc::not_enough_memory, "cipher context");
  int len = 0;
  // The cipher is chosen first without key or nonce, because the nonce length has to be set before
  // the nonce is handed over.
  check(EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr), "encrypt init");
  check(EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr), "encrypt init");
  check(EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.bytes, nonce), "encrypt init");
  // A null output buffer marks the input as associated data, which must go in before the
  // plaintext.
  check(EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kEntropy), 36), "encrypt");
  if (!plain.empty())
    check(EVP_EncryptUpdate(c.ctx, out, &len, plain.data(), static_cast<int>(plain.size())), "encrypt");
  // GCM writes no further bytes here, but the tag can be fetched only after this call.
  check(EVP_EncryptFinal_ex(c.ctx, out + plain.size(), &len), "encrypt");
  check(EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, out + plain.size()), "encrypt tag");
  return blob;
}

Bytes unprotect_credential(const Bytes& blob) {
  // The size test comes first so the magic and version reads stay in range; the smallest blob, of
  // an empty secret, has 33 bytes.
  if (blob.size() < kHeaderLen + kNonceLen + kTagLen || std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0 ||
      blob[sizeof kMagic] != kVersion)
    fail(std::errc::bad_message, "not a protected credential");
  const auto path = credential_key_path();
  Key key;
  if (!read_key(path, key)) fail(std::errc::no_such_file_or_directory, "no credential key");

  const std::uint8_t* nonce = blob.data() + kHeaderLen;
  const std::uint8_t* cipher = nonce + kNonceLen;
  const std::size_t cipher_len = blob.size() - kHeaderLen - kNonceLen - kTagLen;
  std::uint8_t tag[kTagLen];
  std::memcpy(tag, cipher + cipher_len, kTagLen);

  Bytes plain(cipher_len);
  CipherCtx c;
  if (!c.ctx) fail(std::errc::not_enough_memory, "cipher context");
  int len = 0;
  check(EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr), "decrypt init");
  check(EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr), "decrypt init");
  check(EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.bytes, nonce), "decrypt init");
  check(EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kEntropy), 36), "decrypt");
  if (cipher_len > 0)
    check(EVP_DecryptUpdate(c.ctx, plain.data(), &len, cipher, static_cast<int>(cipher_len)), "decrypt");
  check(EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag), "decrypt tag");
  // The tag is compared only here, after the plaintext has been written to the buffer, so a
  // failure wipes those bytes before throwing.
  if (EVP_DecryptFinal_ex(c.ctx, plain.data() + cipher_len, &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    fail(std::errc::bad_message, "protected credential cannot be opened");
  }
  return plain;
}

}  // namespace tessara::platform
