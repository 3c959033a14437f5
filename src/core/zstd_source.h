#pragma once
// A zstd-compressed file read as a stream of plain bytes, through the decompressor's own
// recommended buffer sizes: memory stays bounded whatever the file's size.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/tar_reader.h"

namespace tessara::core {

class ZstdFileSource : public ByteSource {
 public:
  // Opening failures throw ZstdOpenError (the system's text), a decompressor that cannot be set
  // up throws ZstdInitError (the library's error name). std::bad_alloc when it cannot be allocated.
  explicit ZstdFileSource(const std::filesystem::path& file);
  ~ZstdFileSource() override;
  ZstdFileSource(const ZstdFileSource&) = delete;
  ZstdFileSource& operator=(const ZstdFileSource&) = delete;

  // Throws TarReadError on a read error, a damaged frame or a stream that stops inside a frame.
  std::size_t read(char* buf, std::size_t n) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class ZstdOpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class ZstdInitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tessara::core
