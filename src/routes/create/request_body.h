#pragma once
// The JSON body of a creation route read into its record, every refusal answered with the route's
// one fixed text: the studio shows that text as it is.
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/app_error.h"
#include "core/json.h"
#include "server/request_readers.h"

namespace tessara::routes::create {

// Reads at most `limit` bytes, parses them strictly and maps them onto T. Throws AppError 400
// `refusal` for a body too long or unreadable, bad JSON, or a value T does not take.
template <class T>
boost::asio::awaitable<T> read_request_record(server::Request& req, std::size_t limit, std::string_view refusal) {
  std::string body;
  try {
    body = co_await server::read_body_stream(req, limit);
  } catch (const std::exception&) {
    throw core::AppError::bad_request(std::string(refusal));
  }
  core::StrictParse parsed = core::parse_strict(body);
  if (!parsed.value) throw core::AppError::bad_request(std::string(refusal));
  T out;
  try {
    server::detail::read_json_record(*parsed.value, out);
  } catch (const server::detail::ValueError&) {
    throw core::AppError::bad_request(std::string(refusal));
  }
  co_return out;
}

}  // namespace tessara::routes::create
