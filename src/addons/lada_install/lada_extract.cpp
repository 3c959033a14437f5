/*
 * Unpacks a list of .tar.zst packages, one after another, below one root folder.
 * extract_lada_packages owns the copy buffer and passes it to extract_one, which pulls tar entries
 * out of the decompressed stream, checks each header and lets write_file copy the data. Trouble
 * inside extract_one and write_file is thrown as Failure and becomes the returned text at the
 * single catch at the end. The entry count, byte total and set of seen files start afresh with
 * each archive, so those limits hold per package and not for the whole job.
 */
#include "addons/lada_install/lada_extract.h"

#include <cerrno>
#include <limits>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "core/app_error.h"
#include "core/tar_reader.h"
#include "core/zstd_source.h"
#include "platform/file_io.h"

namespace tessara::addons {
namespace fs = std::filesystem;

namespace {

constexpr const char* kCancelledText = "LADA installation was cancelled";
constexpr const char* kUnsafeEntryText = "LADA package contains links, special files, or duplicate entries";

// Carries finished message text up to extract_lada_packages. It does not derive from
// std::exception, so a handler for that type does not take it.
struct Failure {
  std::string message;
};

// A folder that already exists is no error here, and missing parents are made as well.
std::optional<std::string> create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fmt::format("Failed to create LADA package directory: {}", core::os_error_text(ec.value()));
  return std::nullopt;
}

// write() may take fewer bytes than asked, so the loop moves on by what was taken: of 1,048,576
// bytes with 1,000,000 accepted, the next call offers the remaining 48,576.
void write_all_extract(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw Failure{fmt::format("Failed to extract LADA package: {}", core::os_error_text(errno))};
    // Retrying after a zero return could spin forever, so it counts as a failure.
    if (w == 0) throw Failure{"Failed to extract LADA package: failed to write whole buffer"};
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Copies the entry's data into a new file, testing the flag before the first piece and after each.
void write_file(core::TarReader& reader, const fs::path& target, const core::TarEntryHeader& entry,
                std::vector<char>& buffer, const std::atomic<bool>& cancelled) {
  // The mask drops set-id and sticky bits and write access for group and others: 04777 becomes
  // 0755, 0666 becomes 0644.
  const mode_t mode = static_cast<mode_t>(entry.mode & 0755);
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, instead of
  // writing to wherever it points.
  platform::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) throw Failure{fmt::format("Failed to extract LADA package: {}", core::os_error_text(errno))};
  // The umask must not decide whether the bundle's programs can run; a rewritten file takes the new mode.
  if (::fchmod(fd.get(), mode) != 0)
    throw Failure{fmt::format("Failed to extract LADA package: {}", core::os_error_text(errno))};
  if (cancelled.load()) throw Failure{kCancelledText};
  std::uint64_t remaining = entry.size;
  while (remaining > 0) {
    // A 2,500,000-byte entry goes through as 1,048,576, 1,048,576 and 402,848 bytes. An empty
    // entry skips the loop and leaves an empty file.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
    // A read may return less than asked, so the piece is filled up first. This relies on read_data
    // throwing at a premature end: a steady return of 0 would never leave the loop.
    std::size_t filled = 0;
    try {
      while (filled < want) filled += reader.read_data(buffer.data() + filled, want - filled);
    } catch (const core::TarReadError& e) {
      throw Failure{fmt::format("Failed to extract LADA package: {}", e.what())};
    }
    write_all_extract(fd.get(), buffer.data(), want);
    remaining -= want;
    if (cancelled.load()) throw Failure{kCancelledText};
  }
}

void extract_one(const LadaPackageArchive& archive, const fs::path& root, std::vector<char>& buffer,
                 const std::atomic<bool>& cancelled) {
  // Held by pointer so that it can be built inside the try and live on after it. Declared before
  // the reader, it is also destroyed after it.
  std::unique_ptr<core::ZstdFileSource> source;
  try {
    source = std::make_unique<core::ZstdFileSource>(archive.archive);
  } catch (const core::ZstdOpenError& e) {
    throw Failure{fmt::format("Failed to open LADA package: {}", e.what())};
  } catch (const core::ZstdInitError& e) {
    throw Failure{fmt::format("Failed to decompress LADA package: {}", e.what())};
  }
  core::TarReader reader(*source);
  std::uint64_t entries = 0;
  std::uint64_t written = 0;
  std::set<std::string> files;
  std::string last_folder;
  for (;;) {
    std::optional<core::TarEntryHeader> entry;
    // A read error is set aside, not thrown at once, so that a cancel or a reached entry limit is
    // reported in preference to it.
    std::optional<std::string> read_error;
    try {
      entry = reader.next();
      // The end of the archive returns before the flag is read, so a cancel set after the last
      // entry is left for the caller to notice.
      if (!entry) return;
    } catch (const core::TarReadError& e) {
      read_error = e.what();
    }
    if (cancelled.load()) throw Failure{kCancelledText};
    // Tested before the count goes up: entry 1,000,000 still passes with the count at 999,999, the
    // one after it fails.
    if (entries == kLadaEntryLimit) throw Failure{"LADA package contains too many entries"};
    if (read_error) throw Failure{fmt::format("Failed to read LADA package: {}", *read_error)};

    auto relative = lada_layer_path(entry->path, archive.layer);
    if (!relative) throw Failure{fmt::format("LADA package contains a path outside its {} layer", archive.layer)};
    ++entries;
    const fs::path target = root / *relative;
    if (entry->type == '5') {
      // Archives repeat folder entries; only this job writes below the root, so a folder just made
      // is still there.
      if (*relative != last_folder) {
        if (auto failure = create_folder(target)) throw Failure{*failure};
        last_folder = *relative;
      }
      continue;
    }
    if (entry->type != '0') throw Failure{kUnsafeEntryText};
    // The set holds the normalised path, so "runtime/a" and "runtime/./a" count as the same file.
    if (!files.insert(*relative).second) throw Failure{kUnsafeEntryText};
    // The first test keeps the sum from wrapping: with 10 bytes written, a declared size of 2^64 -
    // 5 would add up to 5 and pass the second test.
    if (entry->size > std::numeric_limits<std::uint64_t>::max() - written ||
        written + entry->size > archive.installed_size)
      throw Failure{"LADA package exceeded its declared installed size"};
    written += entry->size;
    // An archive need not list a folder before the files in it.
    if (auto failure = create_folder(target.parent_path())) throw Failure{*failure};
    write_file(reader, target, *entry, buffer, cancelled);
  }
}

}  // namespace

std::string lada_package_layer(const std::string& key) { return key == "model_bundle" ? "models" : "runtime"; }

// Works on text alone and never touches the disk. For layer "runtime", "runtime/./bin//tool" gives
// "runtime/bin/tool" and "runtime" gives itself, while "./runtime/x" is refused because its first
// component is ".".
std::optional<std::string> lada_layer_path(const std::string& entry_path, const std::string& layer) {
  std::string out;
  std::size_t start = 0;
  bool first = true;
  // `<=` gives an empty path one pass, where its empty component fails the layer test. For
  // "runtime/" it adds a last empty component, which is dropped.
  while (start <= entry_path.size()) {
    std::size_t end = entry_path.find('/', start);
    if (end == std::string::npos) end = entry_path.size();
    const std::string_view part(entry_path.data() + start, end - start);
    start = end + 1;
    if (first) {
      // An empty first component is a leading "/": the path starts at the root.
      if (part != layer) return std::nullopt;
      out = part;
      first = false;
      continue;
    }
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out += '/';
    out += part;
  }
  if (first || out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> extract_lada_packages(const std::vector<LadaPackageArchive>& archives, const fs::path& root,
                                                 const std::atomic<bool>& cancelled) {
  // One copy buffer for the whole job: a fresh megabyte for each of many small files would cost
  // more than the files themselves.
  std::vector<char> buffer(kLadaCopyPiece, '\0');
  // Only Failure becomes a returned message; other exceptions, such as a failed allocation, pass
  // through to the caller.
  try {
    for (const auto& archive : archives) extract_one(archive, root, buffer, cancelled);
  } catch (const Failure& f) {
    return f.message;
  }
  return std::nullopt;
}

}  // namespace tessara::addons
