#pragma once
// A streaming reader of tar archives (ustar, GNU and pax) that shows every entry as the archive
// states it: its type byte unchanged (contiguous files, sparse files and pax global headers are
// not folded into something else), its path with the ustar prefix, GNU long names and pax "path"
// applied, its size with pax "size" and base-256 sizes applied. Checksums are verified. Extended
// and long-name records are held in memory and refused past kTarMaxExtendedRecord.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace tessara::core {

inline constexpr std::size_t kTarBlock = 512;
inline constexpr std::uint64_t kTarMaxExtendedRecord = 1024 * 1024;

// Where the archive's bytes come from. read() fills up to `n` bytes and returns how many; 0 only at
// the end of the stream. Failures are thrown as TarReadError.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t read(char* buf, std::size_t n) = 0;
};

class TarReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TarEntryHeader {
  std::string path;        // raw bytes
  char type = '0';         // the type flag; NUL is reported as '0'; 'S' also for pax-described sparse files
  std::uint64_t size = 0;  // bytes of data that follow
  std::uint32_t mode = 0;  // permission and set-id bits as stored
};

class TarReader {
 public:
  explicit TarReader(ByteSource& source) : source_(source) {}

  // The next entry, skipping what is left of the current one; nullopt at the end of the archive.
  // Throws TarReadError on a damaged archive or a failing source.
  std::optional<TarEntryHeader> next();
  // Up to `n` bytes of the current entry's data; 0 once it is all read. Throws TarReadError.
  std::size_t read_data(char* buf, std::size_t n);

 private:
  void read_exact(char* buf, std::size_t n);
  void skip(std::uint64_t n);
  // The data of an extended or long-name record, bounded.
  std::string read_record(std::uint64_t size);

  ByteSource& source_;
  std::uint64_t remaining_ = 0;  // data of the current entry still unread
  std::uint64_t padding_ = 0;    // bytes after it up to the next block
  bool ended_ = false;
};

}  // namespace tessara::core
