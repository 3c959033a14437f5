#pragma once
// JSON for records with fixed fields: a strict reader in which chosen map members keep the last
// of a repeated key, and the pretty text of a record kept in declaration order.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace tessara::core {

// parse_strict, except that a repeated key keeps its last value in every object for which
// `keeps_last` answers true. It gets the keys leading to that object from the root (an array
// element adds an empty key): {"packages"} names the member "packages" of the top object.
StrictParse parse_strict(std::string_view text,
                         const std::function<bool(const std::vector<std::string>& path)>& keeps_last);

// Pretty text as dump_pretty, keys in the record's own order.
std::string dump_pretty(const OrderedJson& v);

}  // namespace tessara::core
