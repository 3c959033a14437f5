#pragma once
// Turns each line a sidecar prints into a log line "[Addon:{id}][{label}] {line}". A line longer
// than the buffer is logged in pieces of 65,536 bytes; the line feed that ends a flushed piece adds
// no empty line.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace tessara::addons {

inline constexpr std::size_t kSidecarLineLimit = 65'536;
inline constexpr std::size_t kSidecarReadChunk = 8'192;

// The line splitting of the pump, fed chunk by chunk; `emit` gets the raw bytes of each line.
class SidecarLineSplitter {
 public:
  using Emit = std::function<void(std::string_view)>;
  explicit SidecarLineSplitter(Emit emit) : emit_(std::move(emit)) {}
  void feed(std::string_view chunk);
  // End of stream: a pending partial line is emitted as it is (carriage returns kept).
  void finish();
  // A read error: the partial line is dropped.
  void discard() { buffer_.clear(); }

 private:
  Emit emit_;
  std::string buffer_;
  bool overflowed_ = false;
};

// Logs one line of a sidecar at Info under tessara_lib::addons::sidecar, invalid UTF-8 replaced.
void log_sidecar_line(std::string_view id, std::string_view label, std::string_view line);

// Reads `stream` to its end, logging every line; a read error is logged as a warning and ends it.
boost::asio::awaitable<void> pump_sidecar_output(boost::asio::posix::stream_descriptor stream, std::string id,
                                                 std::string label);

}  // namespace tessara::addons
