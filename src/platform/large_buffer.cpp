#include "platform/large_buffer.h"

#include <cstdint>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

namespace tessara::platform {

namespace {
constexpr std::size_t kHugePage = 2 * 1024 * 1024;
}  // namespace

std::string large_string(std::size_t size) {
  std::string out;
  if (size >= kHugePage) {
    out.reserve(size);
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(out.data());
    const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + size) & ~(page - 1);
    // Only advice: where the kernel declines (huge pages off), the buffer is filled page by page.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
  out.resize(size);
  return out;
}

HugePageArea::HugePageArea(std::size_t size) : size_(size) {
  // One huge page more than asked, so the area can start on a huge-page boundary.
  const std::size_t whole = (size + kHugePage - 1) & ~(kHugePage - 1);
  mapped_ = whole + kHugePage;
  mapping_ = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping_ == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapping_);
  data_ = reinterpret_cast<char*>((start + kHugePage - 1) & ~(kHugePage - 1));
  // Only advice: where the kernel declines, the area is faulted in page by page.
  ::madvise(data_, whole, MADV_HUGEPAGE);
}

HugePageArea::~HugePageArea() { ::munmap(mapping_, mapped_); }

}  // namespace tessara::platform
