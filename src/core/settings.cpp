/*
 * Reads and rewrites one JSON settings file and lays built-in defaults under each section it hands
 * out. Plain reads take no lock and fall back to an empty object. Writers take the file's mutex,
 * read the current content, move it aside if it does not parse, then write, in that order. A
 * section update is a callback run by the whole-file update; it stores the merged section without
 * the defaults and turns system errors into AppError, while the whole-file writers let
 * std::system_error through.
 */
#include "core/settings.h"

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app_error.h"
#include "core/atomic_file.h"
#include "core/log.h"
#include "core/time.h"

namespace tessara::core {
namespace {

constexpr const char* kSettingsTarget = "tessara_lib::core::settings";
constexpr const char* kFileName = "settings.json";

std::filesystem::path settings_path(const std::filesystem::path& data_dir) { return data_dir / kFileName; }

// One lock per settings file, so every read-change-write of that file runs alone in this process.
std::mutex& lock_for(const std::filesystem::path& file) {
  static std::mutex registry_mu;
  static auto* registry = new std::map<std::string, std::unique_ptr<std::mutex>>();  // lives until exit
  std::error_code ec;
  // Different spellings of one path, say a relative one or one through a symlinked folder, must
  // give the same key, or two writers would hold different mutexes. weakly_canonical also accepts
  // a file that does not exist yet.
  auto key = std::filesystem::weakly_canonical(std::filesystem::absolute(file, ec), ec);
  if (ec) key = std::filesystem::absolute(file, ec);
  std::lock_guard guard(registry_mu);
  // Entries are not erased, so the returned reference stays valid after registry_mu is released.
  auto& slot = (*registry)[key.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

struct RawFile {
  // Missing and Unreadable are kept apart because a writer may create a missing file but must not
  // replace one it failed to read. Only Unreadable sets error.
  enum class State { Missing, Read, Unreadable } state = State::Missing;
  std::string bytes;
  std::error_code error;
};

RawFile read_raw(const std::filesystem::path& file) {
  RawFile out;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT counts as missing; a refused permission, for example, ends up as Unreadable.
    if (errno == ENOENT) return out;
    out.state = RawFile::State::Unreadable;
    out.error = std::error_code(errno, std::generic_category());
    return out;
  }
  struct stat st {};
  // Opening a directory read-only succeeds, so it has to be caught here.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    out.state = RawFile::State::Unreadable;
    out.error = std::make_error_code(std::errc::is_a_directory);
    return out;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.state = RawFile::State::Unreadable;
      // errno is taken before close(), which may overwrite it.
      out.error = std::error_code(errno, std::generic_category());
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  out.state = RawFile::State::Read;
  return out;
}

// Moves an unparsable file out of the way under a name nothing else uses, so its content survives
// the write that follows.
void set_aside(const std::filesystem::path& file) {
  const std::string base = file.string() + ".unreadable-" + compact_utc_stamp(now_utc());
  // Names run base, base-2, base-3 when several files are set aside under the same stamp.
  // RENAME_NOREPLACE makes the check and the move one step, so an earlier copy is not overwritten.
  for (int n = 1;; ++n) {
    std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      log::warn(kSettingsTarget, "[Settings] {} could not be parsed; kept as {}", file.string(), candidate);
      return;
    }
    if (errno == EEXIST) continue;
    if (errno == EINVAL) {
      // File systems without the no-replace flag: link refuses an existing name just as well.
      if (::link(file.c_str(), candidate.c_str()) == 0) {
        ::unlink(file.c_str());
        log::warn(kSettingsTarget, "[Settings] {} could not be parsed; kept as {}", file.string(), candidate);
        return;
      }
      if (errno == EEXIST) continue;
    }
    // Throwing stops the caller before its write, so the unparsable content is still in place.
    throw std::system_error(errno, std::generic_category(), "set aside " + file.string());
  }
}

struct Current {
  Json value = Json::object();
  // While this is set, value is still the empty object.
  bool unparsable = false;
};

// Under the lock: the current value, refusing a file that exists but cannot be read.
Current read_for_update(const std::filesystem::path& file) {
  Current cur;
  RawFile raw = read_raw(file);
  if (raw.state == RawFile::State::Unreadable)
    throw std::system_error(raw.error, "read " + file.string());
  if (raw.state == RawFile::State::Read) {
    if (auto v = parse_lenient(raw.bytes))
      cur.value = std::move(*v);
    else
      cur.unparsable = true;
  }
  return cur;
}

// The caller must already hold the mutex from lock_for; taking it again here would deadlock, as
// std::mutex is not recursive.
void write_locked(const std::filesystem::path& data_dir, const Json& value) {
  write_file_atomic(settings_path(data_dir), dump_pretty(value));
}

// The settings writers drop the legacy place of the signing secret. The generic read-change-write
// keeps it: opening a library adds its uuid before the start-up has moved the secret away.
void drop_legacy_secret(Json& value) {
  // write_settings_object accepts any kind of JSON value, and erasing by key only makes sense on
  // an object.
  if (value.is_object()) value.erase("jwt_secret");
}

// A section without defaults gives an empty object, so merging over it leaves the stored values as
// they are.
Json section_defaults(std::string_view section) {
  Json defaults = default_settings();
  std::string key(section);
  auto it = defaults.find(key);
  return it != defaults.end() ? *it : Json::object();
}

}  // namespace

// A default shows through wherever the stored section lacks the key. The saved_searches default is
// an array, so a stored list replaces it whole instead of being merged.
Json default_settings() {
  return Json{
      {"network",
       {{"local_network_enabled", false},
        {"public_network_enabled", false},
        {"local_port", 8790u},
        {"public_port", 8791u},
        {"auth_required_level", "local_network"},
        {"upnp_enabled", false},
        {"allow_settings_local_network", false}}},
      {"video_playback",
       {{"auto_advance_enabled", false},
        {"auto_advance_delay", 5u},
        {"desktop_player_mode", "react"},
        {"native_video_force_copy", false},
        {"native_video_diagnostics", false}}},
      {"saved_searches", Json::array()},
      {"svp",
       {{"enabled", false},
        {"target_fps", 60u},
        {"preset", "balanced"},
        {"use_nvof", true},
        {"shader", 23u},
        {"artifact_masking", 100u},
        {"frame_interpolation", 2u},
        {"custom_super", nullptr},
        {"custom_analyse", nullptr},
        {"custom_smooth", nullptr}}},
      {"whisper",
       {{"enabled", false},
        {"auto_generate", false},
        {"model_size", "medium"},
        {"language", "ja"},
        {"task", "translate"},
        {"chunk_duration", 30u},
        {"beam_size", 8u},
        {"device", "auto"},
        {"compute_type", "auto"},
        {"vad_filter", true},
        {"suppress_nst", true},
        {"cache_subtitles", true},
        {"subtitle_font", "Trebuchet MS"},
        {"subtitle_font_size", 1.3},
        {"subtitle_style", "outline"},
        {"subtitle_color", "#ffffff"},
        {"subtitle_outline_color", "#000000"},
        {"subtitle_bg_opacity", 0.75}}},
      {"cast", {{"enabled", true}}},
      {"auto_tagger",
       {{"model", "vit-v3"}, {"general_threshold", 0.35}, {"character_threshold", 0.75}, {"device", "auto"}}},
      {"age_detection", {{"enabled", false}}},
      {"family_mode", {{"enabled", false}, {"pin_hash", nullptr}, {"auto_lock_on_start", true}}},
  };
}

// Base {"a":{"x":1,"y":2}} with overlay {"a":{"y":3}} gives {"a":{"x":1,"y":3}}. A null in the
// overlay is a value like any other: it replaces what was there, so no overlay can remove a key.
Json deep_merge_json(const Json& base, const Json& overlay) {
  if (!base.is_object() || !overlay.is_object()) return overlay;
  Json out = base;
  for (auto it = overlay.begin(); it != overlay.end(); ++it) {
    auto found = out.find(it.key());
    if (found != out.end())
      *found = deep_merge_json(*found, it.value());
    else
      out[it.key()] = it.value();
  }
  return out;
}

Json read_settings_or_empty(const std::filesystem::path& data_dir) {
  RawFile raw = read_raw(settings_path(data_dir));
  if (raw.state != RawFile::State::Read) return Json::object();
  if (auto v = parse_lenient(raw.bytes)) return std::move(*v);
  return Json::object();
}

Json load_settings_section(const std::filesystem::path& data_dir, std::string_view section) {
  Json stored = read_settings_or_empty(data_dir);
  std::string key(section);
  Json part = Json::object();
  if (stored.is_object()) {
    auto it = stored.find(key);
    if (it != stored.end()) part = *it;
  }
  // An absent section leaves part empty and gives the pure defaults; a stored section that is not
  // an object replaces them entirely.
  return deep_merge_json(section_defaults(section), part);
}

Json update_settings_section(const std::filesystem::path& data_dir, std::string_view section, const Json& patch) {
  std::string key(section);
  Json result;
  auto change = [&](Json& stored) {
    if (!stored.is_object()) throw AppError::internal("Settings file is not a JSON object");
    auto it = stored.find(key);
    Json merged = deep_merge_json(it != stored.end() ? *it : Json::object(), patch);
    // With {"enabled":true} stored under svp and a patch of {"target_fps":48}, the file gets just
    // those two keys, while the caller also sees preset "balanced" and the other defaults. This
    // must come before merged is moved into stored.
    result = deep_merge_json(section_defaults(section), merged);
    stored[key] = std::move(merged);
    drop_legacy_secret(stored);
    return true;
  };
  try {
    update_settings_file(data_dir, change);
  } catch (const std::system_error& e) {  // file-system errors included
    throw app_error_from_io(e.code());
  }
  return result;
}

void write_settings_object(const std::filesystem::path& data_dir, const Json& value) {
  const auto file = settings_path(data_dir);
  std::lock_guard guard(lock_for(file));
  // Whatever stands there now must not be lost: refuse an unreadable file, keep an unparsable one.
  if (read_for_update(file).unparsable) set_aside(file);
  Json copy = value;
  drop_legacy_secret(copy);
  write_locked(data_dir, copy);
}

void update_settings_file(const std::filesystem::path& data_dir, const std::function<bool(Json&)>& change) {
  const auto file = settings_path(data_dir);
  std::lock_guard guard(lock_for(file));
  Current cur = read_for_update(file);
  // Setting aside waits until the callback has asked for a write, so a callback that returns false
  // or throws leaves even an unparsable file where it is.
  if (!change(cur.value)) return;
  if (cur.unparsable) set_aside(file);
  write_locked(data_dir, cur.value);
}

}  // namespace tessara::core
