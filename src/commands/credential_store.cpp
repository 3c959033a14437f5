/*
 * Keeps one credential object as an encrypted file with an in-memory copy in front of it. load
 * answers from the copy, or reads, decrypts and parses the file and fills the copy; store checks
 * the limits, skips unchanged data, then encrypts and writes the file before replacing the copy.
 * The mutex covers only access to the cached copy and is not held during file work.
 */
#include "commands/credential_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/core.h>

#include "commands/arg_decoder.h"
#include "core/app_error.h"
#include "core/atomic_file_steps.h"
#include "platform/credentials.h"
#include "platform/file_io.h"

namespace tessara::commands {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr const char* kCorrupt = "Stored paired-server credentials are corrupt";

// Accepts both integer storage types, so a 5 stored as signed and a 5 stored as unsigned can be
// compared by value.
bool is_integer(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// Reads the whole file; nullopt when it does not exist. Throws std::system_error.
std::optional<std::string> read_file(const fs::path& file) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // A file that does not exist is an expected state, which load turns into an empty object.
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category());
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal may interrupt the read before any data arrives; that is not a failure, so it is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category());
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The folder and its missing parents; the folder itself holds secrets, so only its owner enters it.
std::optional<int> make_private_folder(const fs::path& dir) {
  // Answers the errno value of the step that failed, or nullopt on success.
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return ec.value();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  // mkdir leaves the mode of an existing folder alone, so this narrows one that was created with
  // wider access.
  if (::chmod(dir.c_str(), 0700) != 0) return errno;
  return std::nullopt;
}

}  // namespace

bool json_identical(const Json& a, const Json& b) {
  // Must precede the type comparison, which would call signed 5 and unsigned 5 different. That
  // comparison in turn separates 1 from 1.0, which the library's own == treats as equal.
  if (is_integer(a) && is_integer(b)) return a == b;
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // With equal sizes, finding each key of `a` in `b` is enough; key order does not matter.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_identical(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_identical(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

fs::path PairedServerCredentials::path() const {
  fs::path dir;
  try {
    dir = data_dir_();
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
  return dir / ".credentials" / "paired-server-credentials.json";
}

Json PairedServerCredentials::load() {
  {
    std::lock_guard lock(mu_);
    if (cache_) return *cache_;
  }
  const fs::path file = path();
  std::optional<std::string> blob;
  try {
    blob = read_file(file);
  } catch (const std::system_error& e) {
    throw CommandError(fmt::format("Could not read stored paired-server credentials: {}",
                                   core::os_error_text(e.code().value())));
  }
  Json value = Json::object();
  // A missing file and an empty one both load as an empty object, without any decryption.
  if (blob && !blob->empty()) {
    std::string text;
    try {
      const auto plain = platform::unprotect_credential(platform::Bytes(blob->begin(), blob->end()));
      text.assign(plain.begin(), plain.end());
    } catch (const std::exception&) {
      // Failed decryption and unparsable text give the same message. The cache stays unset, so the
      // next load reads the file again.
      throw CommandError(kCorrupt);
    }
    if (!text.empty()) {
      auto parsed = core::parse_lenient(text);
      if (!parsed) throw CommandError(kCorrupt);
      value = std::move(*parsed);
    }
  }
  std::lock_guard lock(mu_);
  // The empty object of a missing file is cached too, so later loads do not look at the disk
  // again.
  cache_ = value;
  return value;
}

void PairedServerCredentials::store(const Json& credentials) {
  if (!credentials.is_object()) throw CommandError("Paired-server credentials must be an object");
  if (credentials.size() > kMaxCredentialMembers) throw CommandError("Too many paired-server credentials");
  const std::string text = core::dump_compact(credentials);
  // Both limits are inclusive and this one measures the compact text before encryption: 262144
  // bytes pass, 262145 do not.
  if (text.size() > kMaxCredentialBytes) throw CommandError("Paired-server credential store is too large");
  {
    std::lock_guard lock(mu_);
    // The strict comparison matters here: changing a 1 to 1.0 still counts as a change and is
    // written.
    if (cache_ && json_identical(*cache_, credentials)) return;
  }
  const fs::path file = path();
  if (!file.has_parent_path()) throw CommandError("Paired-server credential path has no parent");
  if (auto err = make_private_folder(file.parent_path()))
    throw CommandError(fmt::format("Could not create the credential directory: {}", core::os_error_text(*err)));

  platform::Bytes blob;
  try {
    blob = platform::protect_credential(platform::Bytes(text.begin(), text.end()));
  } catch (const std::system_error& e) {
    throw CommandError(fmt::format("Could not write stored paired-server credentials: {}",
                                   core::os_error_text(e.code().value())));
  }
  const auto failure = core::write_file_atomic_steps(
      file, std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()), 0600);
  if (failure) {
    // Failures while committing the file or syncing its folder are reported as "finalize", those
    // of the other steps as "write".
    const bool finalizing =
        failure->step == core::AtomicWriteStep::Commit || failure->step == core::AtomicWriteStep::SyncFolder;
    const std::string reason = core::os_error_text(failure->error);
    throw CommandError(finalizing ? "Could not finalize stored credentials: " + reason
                                  : "Could not write stored paired-server credentials: " + reason);
  }
  std::lock_guard lock(mu_);
  // Set only after the write succeeded. Had it been set earlier, retrying the same object after a
  // failed write would be skipped as unchanged.
  cache_ = credentials;
}

}  // namespace tessara::commands
