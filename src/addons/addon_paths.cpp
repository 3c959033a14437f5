/*
 * Builds the paths inside an add-on's folder, persists its enabled flag, and decides whether an
 * interpreter's version is acceptable. State writes are best effort and end in a log line. The
 * version check runs the interpreter, joins and trims its output, splits that into words and reads
 * the minor number from the first word starting with a digit; each step that fails becomes a
 * message for the caller.
 */
#include "addons/addon_paths.h"

#include <cerrno>
#include <charconv>
#include <vector>

#include "core/app_error.h"
#include "core/atomic_file.h"
#include "core/json.h"
#include "core/log.h"
#include "platform/process.h"
#include "services/metadata/text_decode.h"

namespace tessara::addons {
namespace fs = std::filesystem;

namespace {

constexpr const char* kManagerTarget = "tessara_lib::addons::manager";

// The words of `text` split at Unicode white space.
std::vector<std::string_view> unicode_words(std::string_view text) {
  std::vector<std::string_view> words;
  for (;;) {
    // Trimming first means every stored word is non-empty, which lets parse_python_minor call
    // front() unchecked. Text of white space alone gives no words.
    text = services::trim_unicode_start(text);
    if (text.empty()) return words;
    std::size_t end = 0;
    // In "Python 3.11.4", at end 6 the remaining 7 bytes trim to 6, so the word is "Python". The
    // step moves at least one byte even on malformed UTF-8, so the loop ends.
    while (end < text.size()) {
      // Step one whole character; the word ends where trimming would remove something.
      do ++end;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80);
      if (end < text.size() && services::trim_unicode_start(text.substr(end)).size() != text.size() - end) break;
    }
    words.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
}

// An unsigned decimal that fits in one byte, with an optional leading "+".
std::optional<unsigned> parse_u8(std::string_view s) {
  // from_chars accepts no plus sign, so one is removed here; "+" alone and "++3" are still
  // refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing must use up the whole text: "13rc1" stops at the "r" and is refused, as is 256.
  if (ec != std::errc() || p != s.data() + s.size() || v > 255) return std::nullopt;
  return v;
}

}  // namespace

fs::path addon_dir(const fs::path& data_dir, std::string_view id) { return data_dir / "addons" / std::string(id); }
fs::path addon_venv_dir(const fs::path& data_dir, std::string_view id) { return addon_dir(data_dir, id) / "venv"; }
fs::path addon_install_marker_path(const fs::path& data_dir, std::string_view id) {
  return addon_dir(data_dir, id) / "installed.json";
}
fs::path venv_python_path(const fs::path& venv_dir) { return venv_dir / "bin" / "python"; }

std::string addon_state_json(bool enabled) {
  core::OrderedJson record;
  record["enabled"] = enabled;
  return core::dump_pretty(core::Json(record));
}

void write_addon_state(const fs::path& data_dir, std::string_view id, bool enabled) {
  std::string bytes;
  try {
    bytes = addon_state_json(enabled);
  } catch (const std::exception& e) {
    core::log::warn(kManagerTarget, "[AddonManager] Failed to serialize state for '{}': {}", id, e.what());
    return;
  }
  fs::path path = addon_state_path(data_dir, id);
  // The atomic writer would create a missing folder; an add-on removed meanwhile must stay removed.
  std::error_code ec;
  // A look-up error also reads as a missing folder and is logged as such.
  if (!fs::is_directory(path.parent_path(), ec)) {
    core::log::warn(kManagerTarget, "[AddonManager] Failed to write state file for '{}': {}", id,
                    core::os_error_text(ENOENT));
    return;
  }
  try {
    core::write_file_atomic(path, bytes);
  } catch (const std::system_error& e) {
    core::log::warn(kManagerTarget, "[AddonManager] Failed to write state file for '{}': {}", id,
                    core::os_error_text(e.code().value()));
  }
}

std::optional<unsigned> parse_python_minor(std::string_view text) {
  for (std::string_view word : unicode_words(text)) {
    // The first word starting with a digit decides, and later ones are not tried. "Python 3.12.4"
    // skips "Python", splits "3.12.4" at the first dot, cuts "12.4" at the next and returns 12;
    // "2.7.18" gives nullopt.
    if (word.front() < '0' || word.front() > '9') continue;
    std::size_t dot = word.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view rest = word.substr(dot + 1);
    std::string_view minor_text = rest.substr(0, rest.find('.'));
    auto major = parse_u8(word.substr(0, dot));
    auto minor = parse_u8(minor_text);
    if (!major || !minor || *major != 3) return std::nullopt;
    return minor;
  }
  return std::nullopt;
}

std::optional<std::string> check_python_version(const fs::path& interpreter) {
  platform::ProcessOptions o;
  o.argv = {interpreter.string(), "--version"};
  o.max_output_bytes = 64 * 1024;
  platform::ProcessResult r;
  try {
    r = platform::run_process(o);
  } catch (const platform::SpawnError& e) {
    return fmt::format("Failed to inspect Python version: {}", e.what());
  }
  // Both streams are read because Python 2 prints its version to stderr. Such a version then ends
  // in the parse message below, not the range one, as its major number is not 3.
  std::string output = services::from_utf8_lossy(r.stdout_text) + services::from_utf8_lossy(r.stderr_text);
  std::string trimmed(services::trim_unicode(output));
  auto minor = parse_python_minor(trimmed);
  if (!minor) return fmt::format("Could not parse Python version from {}", trimmed);
  // Both bounds are inclusive: 3.9 and 3.14 are refused. The message repeats the two numbers as
  // separate arguments, so change them together.
  if (*minor < 10 || *minor > 13)
    return fmt::format("Auto Tagger requires Python 3.{} through 3.{}, but {} reports {}", 10, 13, interpreter.string(),
                       trimmed);
  return std::nullopt;
}

}  // namespace tessara::addons
