#include "core/zstd_source.h"

#include <cerrno>
#include <new>

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include "core/app_error.h"

namespace tessara::core {

struct ZstdFileSource::State {
  int fd = -1;
  ZSTD_DStream* stream = nullptr;
  std::vector<char> in_buf;
  ZSTD_inBuffer in{nullptr, 0, 0};
  bool file_ended = false;
  // The last decompression call's hint: 0 once a frame is complete, so the file may end there
  // (an empty file is no stream at all).
  std::size_t frame_open = 1;

  ~State() {
    if (stream) ZSTD_freeDStream(stream);
    if (fd >= 0) ::close(fd);
  }
};

ZstdFileSource::ZstdFileSource(const std::filesystem::path& file) : state_(std::make_unique<State>()) {
  state_->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (state_->fd < 0) throw ZstdOpenError(os_error_text(errno));
  state_->stream = ZSTD_createDStream();
  if (!state_->stream) throw std::bad_alloc();
  const std::size_t init = ZSTD_initDStream(state_->stream);
  if (ZSTD_isError(init)) throw ZstdInitError(ZSTD_getErrorName(init));
  state_->in_buf.resize(ZSTD_DStreamInSize());
  state_->in = {state_->in_buf.data(), 0, 0};
}

ZstdFileSource::~ZstdFileSource() = default;

std::size_t ZstdFileSource::read(char* buf, std::size_t n) {
  State& s = *state_;
  ZSTD_outBuffer out{buf, n, 0};
  while (out.pos == 0 && n > 0) {
    if (s.in.pos == s.in.size && !s.file_ended) {
      ssize_t r;
      do {
        r = ::read(s.fd, s.in_buf.data(), s.in_buf.size());
      } while (r < 0 && errno == EINTR);
      if (r < 0) throw TarReadError(os_error_text(errno));
      if (r == 0) s.file_ended = true;
      s.in = {s.in_buf.data(), static_cast<std::size_t>(r), 0};
    }
    const bool drained = s.in.pos == s.in.size && s.file_ended;
    if (drained && s.frame_open == 0) return 0;
    const std::size_t hint = ZSTD_decompressStream(s.stream, &out, &s.in);
    if (ZSTD_isError(hint)) throw TarReadError(ZSTD_getErrorName(hint));
    s.frame_open = hint;
    // No input left and nothing more came out: the file stops inside a frame.
    if (drained && out.pos == 0) throw TarReadError("zstd stream ends inside a frame");
  }
  return out.pos;
}

}  // namespace tessara::core
