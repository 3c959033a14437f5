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

}  // namespace tessara::platform
