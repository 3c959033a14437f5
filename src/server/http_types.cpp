#include "server/http_types.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/core.h>

#include "core/app_error.h"

namespace tessara::server {

namespace {
// Room for a typical answer's fields (a file's four, the cross-origin two, the API's two) in one
// allocation instead of four growths.
constexpr std::size_t kInitialFields = 8;
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

const std::string* Headers::find(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.first, name)) return &f.second;
  return nullptr;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  if (const auto* v = find(name)) return std::string_view(*v);
  return std::nullopt;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (iequals(f.first, name)) out.emplace_back(f.second);
  return out;
}

void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
  if (fields_.capacity() == 0) fields_.reserve(kInitialFields);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); }),
                fields_.end());
}

std::string PeerAddress::to_string() const {
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

const std::string* Request::param(std::string_view name) const {
  for (const auto& p : path_params)
    if (p.first == name) return &p.second;
  return nullptr;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Response empty_response(unsigned status) { return Response(status); }

Response text_response(unsigned status, std::string text) {
  Response r(status);
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

Response json_response(unsigned status, std::string json_text) {
  Response r(status);
  r.headers.set("Content-Type", "application/json");
  r.body = std::move(json_text);
  return r;
}

Response api_error_response(const core::AppError& e) { return json_response(e.status(), e.detail_body()); }

}  // namespace tessara::server
