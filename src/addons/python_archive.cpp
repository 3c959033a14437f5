/*
 * Unpacks a gzip-compressed tar through libarchive, with one handle reading the archive and one
 * writing to disk. Each header has to pass the limits, the path check and, for links, the target
 * check; only then are its paths rewritten to lie below the canonical target and its data copied
 * block by block. The path helpers work on lists of names and never touch the disk. The first
 * failure returns its text at once, and the owning pointers free both handles.
 */
#include "addons/python_archive.h"

#include <memory>
#include <string_view>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "core/app_error.h"
#include "platform/file_io.h"

namespace tessara::addons {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBlock = 32 * 1024;

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

using Components = std::vector<std::string_view>;

// Every "/"-separated name of `path`, empty ones included.
Components split_names(std::string_view path) {
  // There is at least one name even for an empty path, which lets runtime_components call front()
  // unchecked. "python//lib/" gives "python", "", "lib" and "".
  Components out;
  for (std::size_t start = 0;;) {
    const std::size_t end = path.find('/', start);
    out.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The names of a relative path, "." and empty names (repeated or trailing "/") dropped; nullopt
// when the path is rooted, does not start with "python" or holds "..".
std::optional<Components> runtime_components(std::string_view path) {
  const Components raw = split_names(path);
  // The first name must match exactly, so "/python/x" (first name empty) and "./python/x" (first
  // name ".") are both refused.
  if (raw.front() != "python") return std::nullopt;
  Components out;
  for (std::string_view name : raw) {
    if (name == "..") return std::nullopt;
    if (!name.empty() && name != ".") out.push_back(name);
  }
  return out;
}

// Where a link points, as names from the archive root. A symbolic link's target is read from the
// link's own folder, a hard link's from the root. nullopt when it leaves "python".
std::optional<Components> resolve_link(const Components& entry, std::string_view target, bool symbolic) {
  if (target.front() == '/') return std::nullopt;
  Components held;
  if (symbolic) held.assign(entry.begin(), entry.end() - 1);
  for (std::string_view name : split_names(target)) {
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // The last held name is never popped, so a path that climbs out and comes back is refused
      // too. From python/bin/python3, "../lib/x" gives python/lib/x, while "../../python/x" stops
      // at its second "..".
      if (held.size() <= 1) return std::nullopt;
      held.pop_back();
    } else {
      held.push_back(name);
    }
  }
  if (held.empty() || held.front() != "python") return std::nullopt;
  return held;
}

std::string joined(const fs::path& root, const Components& names) {
  std::string out = root.string();
  for (auto name : names) {
    out += '/';
    out += name;
  }
  return out;
}

std::string reader_error(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "archive read failed";
}

}  // namespace

std::optional<std::string> extract_python_archive(const fs::path& archive_path, const fs::path& target,
                                                  const PythonArchiveLimits& limits) {
  platform::UniqueFd fd;
  fs::path root;
  try {
    fd = platform::open_read_only(archive_path);
  } catch (const platform::IoError& e) {
    return std::string(e.what());
  }
  std::error_code ec;
  // Written below a path without links, so the link checks of the writer see only the archive's own.
  root = fs::canonical(target, ec);
  if (ec) return core::os_error_text(ec.value());

  std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
  std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
  if (!reader || !writer) return std::string("cannot create an archive reader");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_fd(reader.get(), fd.get(), kReadBlock) != ARCHIVE_OK) return reader_error(reader.get());

  std::uint64_t total = 0;
  for (std::uint64_t index = 0;; ++index) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning lets the entry go on; only results below ARCHIVE_WARN, failed or fatal, end the
    // run.
    if (r < ARCHIVE_WARN) return reader_error(reader.get());

    const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (__builtin_add_overflow(total, static_cast<std::uint64_t>(declared < 0 ? 0 : declared), &total))
      return std::string(kArchiveSizeOverflow);
    // index counts from 0: with 20,000 entries allowed, index 19,999 passes and 20,000 is refused.
    // A total equal to the byte limit passes.
    if (index >= limits.max_entries || total > limits.max_total_bytes) return std::string(kArchiveOverLimits);

    const char* raw_path = archive_entry_pathname(entry);
    auto names = raw_path ? runtime_components(raw_path) : std::nullopt;
    if (!names) return std::string(kArchiveUnsafeEntry);

    const char* hard_target = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    const bool hard = hard_target != nullptr;
    const bool symbolic = !hard && type == AE_IFLNK;
    if (!hard && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return std::string(kArchiveUnsafeEntry);
    if (hard || symbolic) {
      const char* link = hard ? hard_target : archive_entry_symlink(entry);
      if (!link || !*link) return std::string(kArchiveLinkWithoutTarget);
      auto resolved = resolve_link(*names, link, symbolic);
      if (!resolved) return std::string(kArchiveLinkEscapes);
      // The writer would take a relative hard link target from the process's working folder, so it
      // gets the path below root. A symbolic link keeps its text, which is read from the link's
      // own folder.
      if (hard) archive_entry_set_hardlink(entry, joined(root, *resolved).c_str());
    }

    // names holds views into the entry's own path text, so it must not be used once the path is
    // replaced.
    archive_entry_set_pathname(entry, joined(root, *names).c_str());
    // Drops write access for group and others along with the setuid, setgid and sticky bits: 04775
    // becomes 0755, 0664 becomes 0644.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    r = archive_write_header(writer.get(), entry);
    if (r < ARCHIVE_WARN) {
      std::string text = reader_error(writer.get());
      if (text.find("..") != std::string::npos) return std::string(kArchiveEntryEscaped);
      return text;
    }
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      while ((r = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
          return reader_error(writer.get());
      }
      // Only the end of the entry is a normal way out of the loop; here even a warning ends the
      // unpacking.
      if (r != ARCHIVE_EOF) return reader_error(reader.get());
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) return reader_error(writer.get());
  }
  // Closing applies folder modes and times put off until their contents were written, so its
  // failure must be reported here; the deleter ignores results.
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) return reader_error(writer.get());
  return std::nullopt;
}

}  // namespace tessara::addons
