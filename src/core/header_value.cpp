/*
 * Checks text byte by byte; empty text and bytes from 0x80 up pass.
 */
#include "core/header_value.h"

namespace tessara::core {

bool is_header_value_text(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

}  // namespace tessara::core
