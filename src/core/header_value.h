#pragma once
// Which texts may go on the wire as an HTTP header value.
#include <string_view>

namespace tessara::core {

// No control byte other than tab, and no DEL: such a value could end the header line early.
bool is_header_value_text(std::string_view value);

}  // namespace tessara::core
