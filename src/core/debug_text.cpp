#include "core/debug_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace tessara::core {

std::string debug_option(std::optional<long long> value) {
  return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

std::string debug_text_option(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  for (char c : *value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

std::string debug_duration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count() < 0 ? 0 : d.count();
  struct Unit {
    std::int64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
  for (const Unit& u : kUnits) {
    if (ns < u.size && u.size != 1) continue;
    std::string out = std::to_string(ns / u.size);
    std::int64_t rest = ns % u.size;
    if (rest != 0) {
      std::string frac = std::to_string(rest);
      const std::size_t width = std::to_string(u.size).size() - 1;
      frac.insert(0, width - frac.size(), '0');
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    return out + u.name;
  }
  return "0ns";
}

std::string plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  return out;
}

}  // namespace tessara::core
