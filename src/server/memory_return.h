#pragma once
// A rough count of the memory the server holds for its peers (connections, HTTP/2 streams, request
// bodies), all of them together. When it falls well below the most it reached after a burst, the
// allocator is asked to give the freed memory back to the system: what a burst of many small
// objects leaves behind is spread over the heap, where glibc only returns it when trimmed.
#include <cstddef>
#include <cstdint>

namespace tessara::server {

// A burst that reached at least this much is followed by a trim once the count has fallen to an
// eighth of it (again after each trim, so a long release ends near what stays held).
inline constexpr std::size_t kTrimAfterBurst = 1024 * 1024;

void note_held(std::size_t bytes);
void note_released(std::size_t bytes);
// The count now, and trims finished since start (they run on the blocking pool).
std::size_t held_memory();
std::uint64_t memory_trims_done();

// Counts `bytes` (and what is added) for as long as it lives.
class HeldMemory {
 public:
  explicit HeldMemory(std::size_t bytes = 0) : bytes_(bytes) { note_held(bytes); }
  ~HeldMemory() { note_released(bytes_); }
  HeldMemory(const HeldMemory&) = delete;
  HeldMemory& operator=(const HeldMemory&) = delete;
  void add(std::size_t more) {
    bytes_ += more;
    note_held(more);
  }
  void remove(std::size_t less) {
    if (less > bytes_) less = bytes_;
    bytes_ -= less;
    note_released(less);
  }

 private:
  std::size_t bytes_;
};

}  // namespace tessara::server
