/*
 * Turns a list of entries into a gzip-compressed tar file on disk through libarchive. One archive
 * handle carries the state, so the order is construct, add entries, close; entries land in the
 * order they are added. A libarchive result that is checked and not ARCHIVE_OK, warnings included,
 * becomes a std::runtime_error with the library's text.
 */
#pragma once
// Writing .tar.gz archives entry by entry (pax format, gzip), hostile entries included: paths and
// link targets are written exactly as given.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

namespace tessara::testing {

struct TarEntry {
  enum class Kind { File, Dir, Symlink, Hardlink, Fifo };
  TarEntry(std::string path, Kind kind = Kind::File, std::string data = {}, std::string link = {}, unsigned mode = 0644)
      : path(std::move(path)), kind(kind), data(std::move(data)), link(std::move(link)), mode(mode) {}
  std::string path;
  Kind kind = Kind::File;
  std::string data;  // File
  std::string link;  // Symlink, Hardlink
  unsigned mode = 0644;
};

class TarGzWriter {
 public:
  explicit TarGzWriter(const std::filesystem::path& out) : a_(archive_write_new()) {
    archive_write_add_filter_gzip(a_);
    // Restricted pax adds extended headers only for entries that plain ustar cannot hold.
    archive_write_set_format_pax_restricted(a_);
    if (archive_write_open_filename(a_, out.c_str()) != ARCHIVE_OK) fail();
  }
  ~TarGzWriter() {
    if (a_) archive_write_free(a_);
  }
  TarGzWriter(const TarGzWriter&) = delete;
  TarGzWriter& operator=(const TarGzWriter&) = delete;

  void add(const TarEntry& e) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    // A fixed time keeps the entry independent of the clock.
    archive_entry_set_mtime(entry, 1'700'000'000, 0);
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size belongs to the header, so it must be known before any data is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Kind::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case TarEntry::Kind::Hardlink:
        // A hard link is a regular entry with a target; it gets no size, and its `data` is ignored
        // below.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
      case TarEntry::Kind::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    const int r = archive_write_header(a_, entry);
    // Freed before the check because fail() throws and would skip it.
    archive_entry_free(entry);
    if (r != ARCHIVE_OK) fail();
    if (e.kind == TarEntry::Kind::File && !e.data.empty() &&
        archive_write_data(a_, e.data.data(), e.data.size()) != static_cast<la_ssize_t>(e.data.size()))
      fail();
  }

  void close() {
    // Writes the archive's end and flushes gzip. Call it explicitly: the destructor ignores the
    // result, so a late write error would go unseen.
    if (archive_write_close(a_) != ARCHIVE_OK) fail();
  }

 private:
  [[noreturn]] void fail() {
    const char* text = archive_error_string(a_);
    throw std::runtime_error(std::string("tar fixture: ") + (text ? text : "write failed"));
  }
  archive* a_;
};

inline void write_tar_gz(const std::filesystem::path& out, const std::vector<TarEntry>& entries) {
  TarGzWriter w(out);
  for (const auto& e : entries) w.add(e);
  w.close();
}

}  // namespace tessara::testing
