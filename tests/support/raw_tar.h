#pragma once
// Tar archives written header by header, any header included (hostile paths, every type flag,
// base-256 sizes, GNU long names, pax records, damaged checksums), and a streaming zstd file writer
// so archives of millions of entries never sit in memory.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zstd.h>

namespace tessara::testing {

struct RawTarHeader {
  RawTarHeader(std::string name, char type = '0', std::uint64_t size = 0, unsigned mode = 0644, std::string prefix = {})
      : name(std::move(name)), type(type), size(size), mode(mode), prefix(std::move(prefix)) {}
  std::string name;  // the 100-byte name field (longer is cut)
  char type = '0';
  std::uint64_t size = 0;
  unsigned mode = 0644;
  std::string prefix;       // the ustar prefix field
  bool gnu_magic = false;   // "ustar  \0" instead of "ustar\0" "00"
  bool base256_size = false;
  bool bad_checksum = false;
};

// One 512-byte header block.
inline std::string raw_tar_header(const RawTarHeader& h) {
  std::string b(512, '\0');
  auto put = [&](std::size_t off, std::size_t len, std::string_view v) { std::memcpy(&b[off], v.data(), std::min(len, v.size())); };
  auto octal = [&](std::size_t off, std::size_t len, std::uint64_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(len - 1), static_cast<unsigned long long>(v));
    put(off, len - 1, text);
  };
  put(0, 100, h.name);
  octal(100, 8, h.mode);
  octal(108, 8, 0);
  octal(116, 8, 0);
  if (h.base256_size) {
    b[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) b[135 - i] = static_cast<char>((h.size >> (8 * i)) & 0xff);
  } else {
    octal(124, 12, h.size);
  }
  octal(136, 12, 1'700'000'000);
  b[156] = h.type;
  if (h.gnu_magic) {
    put(257, 8, std::string_view("ustar  \0", 8));
  } else {
    put(257, 6, std::string_view("ustar\0", 6));
    put(263, 2, "00");
  }
  put(345, 155, h.prefix);
  std::memset(&b[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  if (h.bad_checksum) sum += 1;
  char text[8];
  std::snprintf(text, sizeof text, "%06o", sum);
  std::memcpy(&b[148], text, 7);  // six digits, NUL, and the space left from the blanking
  return b;
}

// Data padded to whole blocks.
inline std::string raw_tar_data(std::string_view data) {
  std::string out(data);
  out.resize((out.size() + 511) / 512 * 512, '\0');
  return out;
}

// A pax record "<len> key=value\n".
inline std::string pax_record(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  std::size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

// Builds an archive as a sequence of blocks handed to `out`.
class RawTar {
 public:
  explicit RawTar(std::function<void(std::string_view)> out) : out_(std::move(out)) {}

  void file(const std::string& path, std::string_view data, unsigned mode = 0644) {
    entry({path, '0', data.size(), mode}, data);
  }
  void folder(const std::string& path) { entry({path, '5'}, {}); }
  // Any header; `data` follows it, padded.
  void entry(const RawTarHeader& h, std::string_view data) {
    out_(raw_tar_header(h));
    if (!data.empty()) out_(raw_tar_data(data));
  }
  // A pax extended ('x') or global ('g') header with its records.
  void pax(const std::vector<std::pair<std::string, std::string>>& records, char type = 'x',
           const std::string& name = "PaxHeader") {
    std::string body;
    for (const auto& [k, v] : records) body += pax_record(k, v);
    entry({name, type, body.size()}, body);
  }
  // A GNU long-name record for the next entry.
  void long_name(const std::string& name) {
    std::string body = name + '\0';
    RawTarHeader h{"././@LongLink", 'L', body.size()};
    h.gnu_magic = true;
    entry(h, body);
  }
  // Bytes as they are (prepared header blocks, cut streams).
  void raw(std::string_view bytes) { out_(bytes); }
  void end() { out_(std::string(1024, '\0')); }

 private:
  std::function<void(std::string_view)> out_;
};

// Streams bytes through the zstd compressor into a file.
class ZstdFileWriter {
 public:
  explicit ZstdFileWriter(const std::filesystem::path& path, int level = 1)
      : file_(std::fopen(path.c_str(), "wb")), cctx_(ZSTD_createCCtx()), out_(ZSTD_CStreamOutSize()) {
    if (!file_ || !cctx_) throw std::runtime_error("zstd fixture: cannot open");
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level);
  }
  ~ZstdFileWriter() {
    if (cctx_) ZSTD_freeCCtx(cctx_);
    if (file_) std::fclose(file_);
  }
  ZstdFileWriter(const ZstdFileWriter&) = delete;
  ZstdFileWriter& operator=(const ZstdFileWriter&) = delete;

  void write(std::string_view data) { pump(data, ZSTD_e_continue); }
  // Ends the frame and closes the file.
  void finish() {
    pump({}, ZSTD_e_end);
    std::fclose(file_);
    file_ = nullptr;
  }
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view d) { write(d); };
  }

 private:
  void pump(std::string_view data, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    for (;;) {
      ZSTD_outBuffer o{out_.data(), out_.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx_, &o, &in, mode);
      if (ZSTD_isError(left)) throw std::runtime_error(ZSTD_getErrorName(left));
      std::fwrite(out_.data(), 1, o.pos, file_);
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
    }
  }
  std::FILE* file_;
  ZSTD_CCtx* cctx_;
  std::vector<char> out_;
};

// Writes a whole .tar.zst made by `build`.
inline void write_tar_zst(const std::filesystem::path& path, const std::function<void(RawTar&)>& build) {
  ZstdFileWriter z(path);
  RawTar tar(z.sink());
  build(tar);
  z.finish();
}

}  // namespace tessara::testing
