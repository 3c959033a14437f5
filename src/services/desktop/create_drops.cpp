/*
 * Keeps the files of the latest drop and lets each be read once, provided it is still the same
 * file. register_drop records path, size, time and file identity under the registry's mutex;
 * read_create_drop_file takes that record out and compares it with the file before and after
 * reading. write_drop_file_reply then packs the content as JSON, and drop_event_payload describes
 * a drop to the page. A refused read needs a new drop, because its record is already gone.
 */
#include "services/desktop/create_drops.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base64.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/file_io.h"
#include "platform/large_buffer.h"
#include "platform/safe_open.h"

namespace tessara::services {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kJsonLimit = 4ull * 1024 * 1024;
constexpr std::uint64_t kImageLimit = 32ull * 1024 * 1024;

struct Kind {
  std::string_view ext;
  DropMimeType type;
};
constexpr Kind kKinds[] = {
    {"json", {"application/json", kJsonLimit}}, {"png", {"image/png", kImageLimit}},
    {"jpg", {"image/jpeg", kImageLimit}},       {"jpeg", {"image/jpeg", kImageLimit}},
    {"webp", {"image/webp", kImageLimit}},      {"gif", {"image/gif", kImageLimit}},
    {"bmp", {"image/bmp", kImageLimit}},        {"tif", {"image/tiff", kImageLimit}},
    {"tiff", {"image/tiff", kImageLimit}},
};

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

[[noreturn]] void create_drops_refuse(const char* text) { throw DropReadError(text); }

}  // namespace

// The extension is what follows the last dot, so "a.tar.PNG" counts as png, while ".png" alone and
// a name without a dot have none. Only the name is looked at, not the content.
std::optional<DropMimeType> mime_type_for_path(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!core::is_valid_utf8(ext)) return std::nullopt;
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& k : kKinds)
    if (k.ext == ext) return k.type;
  return std::nullopt;
}

CreateFileDrops::CreateFileDrops(Clock clock) : clock_(std::move(clock)) {}

// The old entries go first, so a drop in which nothing qualifies still ends the earlier
// registrations. One clock reading serves the whole drop.
void CreateFileDrops::register_drop(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  entries_.clear();
  const auto now = clock_();
  // The bound counts paths looked at, not files accepted: sixteen folders followed by a PNG
  // register nothing.
  for (std::size_t i = 0; i < paths.size() && i < kMaxEntries; ++i) {
    const fs::path dropped(paths[i]);
    const auto type = mime_type_for_path(dropped);
    if (!type) continue;
    int err = 0;
    // A link is refused at the dropped path itself, not followed.
    const auto given = platform::lstat_path(dropped, err);
    if (!given || S_ISLNK(given->st_mode)) continue;
    std::error_code ec;
    fs::path canonical = fs::canonical(dropped, ec);
    if (ec) continue;
    const auto st = platform::lstat_path(canonical, err);
    if (!st || !S_ISREG(st->st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(st->st_size);
    // An empty file is refused; one of exactly the limit is accepted.
    if (size < 1 || size > type->limit) continue;
    entries_.insert_or_assign(dropped, CreateFileDrop{std::move(canonical), now, size, st->st_mtim, st->st_dev,
                                                      st->st_ino});
  }
}

// Finding, moving and erasing happen under one lock, so of two readers asking for the same path
// only one gets the entry.
std::optional<CreateFileDrop> CreateFileDrops::take(const fs::path& path) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  CreateFileDrop entry = std::move(it->second);
  entries_.erase(it);
  return entry;
}

CreateFileDrops& create_file_drops() {
  static CreateFileDrops drops;
  return drops;
}

DropFileContent read_create_drop_file(CreateFileDrops& drops, const std::string& path,
                                      const DropReadHook& before_read) {
  // Taking the entry uses the registration up, whatever happens next.
  auto entry = drops.take(fs::path(path));
  if (!entry) create_drops_refuse("Drop this file into the studio before reading it.");
  // Exactly 90 seconds still passes. The clock runs outside the registry's mutex here, so a Clock
  // passed in by a caller must stand concurrent calls.
  if (drops.now() - entry->registered_at > CreateFileDrops::kExpiry)
    create_drops_refuse("The file drop expired. Drop the file again.");

  std::error_code ec;
  // Resolved again, because a parent folder may have become a link to somewhere else since the
  // drop.
  const fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec || canonical != entry->canonical_path) create_drops_refuse("The dropped file changed. Drop it again.");
  const auto type = mime_type_for_path(fs::path(path));
  if (!type) create_drops_refuse("Drop a supported image or workflow JSON.");
  std::string name = fs::path(path).filename().string();
  if (!core::is_valid_utf8(name)) create_drops_refuse("The dropped filename is invalid.");

  // O_NOFOLLOW makes a link at the last component fail with ELOOP, and O_NONBLOCK keeps the open
  // from hanging if a FIFO now has that name.
  const int raw = ::open(entry->canonical_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) {
    // A link put in place of the file since the drop.
    if (errno == ELOOP) create_drops_refuse("The dropped file changed. Drop it again.");
    create_drops_refuse("The dropped file could not be opened.");
  }
  platform::UniqueFd fd(raw);
  struct stat st {};
  // fstat asks the open descriptor, not the name, so what is compared here is what gets read, even
  // if the name passes to another file meanwhile.
  if (::fstat(fd.get(), &st) != 0) create_drops_refuse("The dropped file could not be inspected.");
  if (!S_ISREG(st.st_mode) || st.st_dev != entry->device || st.st_ino != entry->inode ||
      static_cast<std::uint64_t>(st.st_size) != entry->size || !entry->modified ||
      !same_time(st.st_mtim, *entry->modified) || entry->size > type->limit)
    create_drops_refuse("The dropped file changed. Drop it again.");

  if (before_read) before_read();
  // One allocation at the recorded size (plus the byte that shows growth), never past limit + 1.
  std::string bytes = platform::large_string(std::min(entry->size, type->limit) + 1);
  try {
    // For a recorded size of 1000 the buffer holds 1001 bytes: a file grown to 1005 yields 1001
    // and one cut to 900 yields 900, and both fail the comparison below.
    bytes.resize(platform::read_full(fd.get(), bytes.data(), bytes.size()));
  } catch (const platform::IoError&) {
    create_drops_refuse("The dropped file could not be read.");
  }
  if (bytes.size() != entry->size) create_drops_refuse("The dropped file changed or exceeds its size limit.");
  // Size and time are compared again because a rewrite of equal length during the read passes the
  // byte count.
  if (::fstat(fd.get(), &st) != 0) create_drops_refuse("The dropped file could not be inspected after reading.");
  if (static_cast<std::uint64_t>(st.st_size) != entry->size || !same_time(st.st_mtim, *entry->modified))
    create_drops_refuse("The dropped file changed while being read. Drop it again.");
  return {std::move(name), std::string(type->mime), std::move(bytes)};
}

std::string write_drop_file_reply(const DropFileContent& content) {
  // Base64 needs no escaping, so the text is encoded straight into its place in the reply: one
  // buffer of the final size, written once.
  const std::string head = "{\"name\":" + core::dump_compact(core::Json(content.name)) +
                           ",\"mime\":" + core::dump_compact(core::Json(content.mime)) + ",\"bytes\":\"";
  constexpr std::string_view tail = "\"}";
  const std::size_t encoded = core::base64_padded_size(content.bytes.size());
  // Must have room for head, encoded text and tail, since the encoder writes through a bare
  // pointer. Five content bytes take 8 characters, as each started group of three becomes four.
  std::string out = platform::large_string(head.size() + encoded + tail.size());
  std::copy(head.begin(), head.end(), out.begin());
  core::base64_encode_padded_to(content.bytes, out.data() + head.size());
  std::copy(tail.begin(), tail.end(), out.begin() + static_cast<std::ptrdiff_t>(head.size() + encoded));
  return out;
}

std::string drop_event_payload(const std::vector<std::string>& paths, double x, double y) {
  core::Json list = core::Json::array();
  // Paths are sent as the shell delivered them; bytes that are not UTF-8 are replaced on writing.
  for (const auto& p : paths) list.push_back(p);
  core::Json position = core::Json::object();
  // JSON has no NaN or infinity, so such a coordinate becomes null.
  position["x"] = std::isfinite(x) ? core::Json(x) : core::Json(nullptr);
  position["y"] = std::isfinite(y) ? core::Json(y) : core::Json(nullptr);
  core::Json payload = core::Json::object();
  payload["paths"] = std::move(list);
  payload["position"] = std::move(position);
  return payload.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

}  // namespace tessara::services
