#pragma once
// Buffers of tens of MiB that are filled once and soon freed: a dropped file and its reply text.
#include <cstddef>
#include <string>

namespace tessara::platform {

// A string of `size` zero bytes whose storage was offered to the kernel's transparent huge pages
// before its first write. Filling 44 MiB then takes a few dozen page faults instead of some 11,000;
// on virtual machines, where each fault costs tens of microseconds, those faults were most of the
// time spent on such a buffer. Below one huge page the string is made as usual.
std::string large_string(std::size_t size);

// Working memory of a fixed size, mapped on its own, aligned to a huge page and offered to the
// kernel's transparent huge pages: reused buffers that are written and read at memory speed pay a
// handful of faults instead of one per 4 KiB page, and far fewer TLB misses. The bytes start as
// zeros. Throws std::bad_alloc when the mapping fails.
class HugePageArea {
 public:
  explicit HugePageArea(std::size_t size);
  ~HugePageArea();
  HugePageArea(const HugePageArea&) = delete;
  HugePageArea& operator=(const HugePageArea&) = delete;
  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void* mapping_ = nullptr;
  std::size_t mapped_ = 0;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tessara::platform
