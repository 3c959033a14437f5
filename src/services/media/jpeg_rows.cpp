#include "services/media/jpeg_rows.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <jpeglib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_io.h"
#include "services/media/image_decode.h"

namespace tessara::services {
namespace {

// The file's bytes are read whole into a buffer each thread keeps for its next picture, so a pass
// over many photos neither maps nor faults in fresh pages for each one. A buffer past this size is
// let go after its picture.
constexpr std::size_t kKeptJpegFileBuffer = 32u << 20;

struct JpegFileBuffer {
  std::unique_ptr<unsigned char[]> data;
  std::size_t capacity = 0;
};

thread_local JpegFileBuffer t_spare_jpeg_buffer;

struct JpegErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

void jpeg_rows_error_exit(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->text);
  std::longjmp(errors->jump, 1);
}

// Warnings (a truncated file, a bad Huffman code) leave the decoder going, as libvips' loader does
// unless asked to fail on them.
void jpeg_rows_emit_message(j_common_ptr cinfo, int level) {
  if (level < 0) ++cinfo->err->num_warnings;
}

}  // namespace

struct JpegRows::State {
  jpeg_decompress_struct cinfo{};
  JpegErrorManager errors{};
  bool created = false;
  JpegFileBuffer file;
  std::size_t file_size = 0;
  std::vector<std::uint8_t> row;
  std::uint32_t rows_read = 0;  // rows handed out by libjpeg so far; the last one is in `row`

  ~State() {
    if (created) jpeg_destroy_decompress(&cinfo);
    if (file.capacity <= kKeptJpegFileBuffer && file.capacity > t_spare_jpeg_buffer.capacity) t_spare_jpeg_buffer = std::move(file);
  }

  [[noreturn]] void fail() const { throw DecodeError(errors.text[0] ? errors.text : "the image could not be decoded"); }

  void read_file(const std::filesystem::path& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw DecodeError(platform::IoError(errno).what());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw DecodeError(platform::IoError(errno).what());
    const auto size = static_cast<std::size_t>(st.st_size);
    file = std::exchange(t_spare_jpeg_buffer, JpegFileBuffer{});
    if (file.capacity < size || !file.data) {
      file.data.reset(new unsigned char[size == 0 ? 1 : size]);
      file.capacity = size == 0 ? 1 : size;
    }
    while (file_size < size) {
      const ssize_t n = ::read(fd.get(), file.data.get() + file_size, size - file_size);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw DecodeError(platform::IoError(errno).what());
      }
      if (n == 0) break;  // shorter than it was: decode what there is
      file_size += static_cast<std::size_t>(n);
    }
    if (file_size == 0) throw DecodeError("Empty JPEG image");
  }

  // The header read and the decoder started for 1/shrink. Gives false after a libjpeg error,
  // whose text is in errors.text. Nothing here may own anything that needs destroying: a libjpeg
  // error jumps back over it.
  bool start(std::uint32_t shrink) {
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = jpeg_rows_error_exit;
    errors.pub.emit_message = jpeg_rows_emit_message;
    if (setjmp(errors.jump)) return false;
    jpeg_create_decompress(&cinfo);
    created = true;
    jpeg_mem_src(&cinfo, file.data.get(), static_cast<unsigned long>(file_size));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.scale_num = 1;
    cinfo.scale_denom = shrink;
    jpeg_start_decompress(&cinfo);
    return true;
  }

  bool read_one() {
    if (setjmp(errors.jump)) return false;
    JSAMPROW out = row.data();
    if (jpeg_read_scanlines(&cinfo, &out, 1) != 1) std::memset(row.data(), 0, row.size());
    return true;
  }
};

JpegRows::JpegRows(const std::filesystem::path& path, std::uint32_t shrink, int channels)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.read_file(path);
  if (!s.start(shrink)) s.fail();
  if (s.cinfo.output_components != channels)
    throw DecodeError("the JPEG decoder gave a different number of channels than its header announced");
  s.row.resize(static_cast<std::size_t>(s.cinfo.output_width) * static_cast<std::size_t>(channels));
}

JpegRows::~JpegRows() = default;

std::uint32_t JpegRows::output_width() const { return state_->cinfo.output_width; }
std::uint32_t JpegRows::output_height() const { return state_->cinfo.output_height; }

const std::uint8_t* JpegRows::row(std::uint32_t y) {
  State& s = *state_;
  if (y >= s.cinfo.output_height) throw DecodeError("row past the end of the picture");
  while (s.rows_read <= y) {
    if (!s.read_one()) s.fail();
    ++s.rows_read;
  }
  return s.row.data();
}

}  // namespace tessara::services
