/*
 * Builds the text and HTTP forms of AppError and turns other failures into it. The constructor
 * composes the display text once; display() and what() read that stored text, while detail_body()
 * carries the bare message without the kind's prefix. The helpers for lower-level errors add a
 * prefix and choose Internal, and to_app_error picks the conversion by the caught type.
 */
#include "core/app_error.h"

#include <cstring>
#include <nlohmann/json.hpp>

namespace tessara::core {

// The text is composed here so that what(), which is noexcept, can return a pointer into a stored
// string without allocating.
AppError::AppError(Kind kind, std::string message, std::uint16_t upstream_status)
    : kind_(kind), message_(std::move(message)), upstream_status_(upstream_status) {
  switch (kind_) {
    case Kind::NotFound: display_ = "Not found: "; break;
    case Kind::BadRequest: display_ = "Bad request: "; break;
    case Kind::Unauthorized: display_ = "Unauthorized: "; break;
    case Kind::Forbidden: display_ = "Forbidden: "; break;
    case Kind::TooManyRequests: display_ = "Too many requests: "; break;
    case Kind::Internal: display_ = "Internal error: "; break;
    case Kind::ServiceUnavailable: display_ = "Service unavailable: "; break;
    case Kind::Upstream: display_ = "Upstream error (" + status_line_text(upstream_status_) + "): "; break;
  }
  // Uses the member, since the parameter was moved from in the initialiser list.
  display_ += message_;
}

std::uint16_t AppError::status() const {
  switch (kind_) {
    case Kind::NotFound: return 404;
    case Kind::BadRequest: return 400;
    case Kind::Unauthorized: return 401;
    case Kind::Forbidden: return 403;
    case Kind::TooManyRequests: return 429;
    case Kind::Internal: return 500;
    case Kind::ServiceUnavailable: return 503;
    // Passed through without a range check. The constructor's default is 0, so whoever builds an
    // Upstream error must supply the status.
    case Kind::Upstream: return upstream_status_;
  }
  // Reached when kind_ matches no enumerator. With no default label in the switch, compilers can
  // warn about a kind that was added but not handled.
  return 500;
}

std::string AppError::display() const { return display_; }

std::string AppError::detail_body() const {
  nlohmann::json body = {{"detail", message_}};
  // Indent -1 gives compact output. The replace handler substitutes invalid UTF-8 in the message;
  // the default handler would throw while an error is being reported.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

AppError database_error(std::string_view m) { return AppError::internal("Database error: " + std::string(m)); }
AppError pool_error(std::string_view m) { return AppError::internal("Connection pool error: " + std::string(m)); }
AppError app_error_from_io(std::string_view m) { return AppError::internal("IO error: " + std::string(m)); }
AppError app_error_from_io(const std::error_code& ec) {
  // In these two categories the value is an errno number: ENOENT gives "IO error: No such file or
  // directory (os error 2)". Other categories number their errors differently, so their own
  // message is used.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return app_error_from_io(os_error_text(ec.value()));
  return app_error_from_io(ec.message());
}
AppError task_join_error(std::string_view what) { return AppError::internal("Task join error: " + std::string(what)); }
AppError database_error(const std::exception& e) {
  // Returning the error as it is also keeps its kind: a NotFound raised during database work stays
  // a 404 instead of becoming a 500.
  if (const auto* app = dynamic_cast<const AppError*>(&e)) return *app;
  return database_error(std::string_view(e.what()));
}
AppError pool_error(const std::exception& e) {
  if (const auto* app = dynamic_cast<const AppError*>(&e)) return *app;
  return pool_error(std::string_view(e.what()));
}

// The views point at string literals, so they stay valid for the whole run. A code not listed,
// such as 306 or 599, gives an empty view, which status_line_text relies on.
std::string_view reason_phrase(std::uint16_t s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string status_line_text(std::uint16_t s) {
  auto reason = reason_phrase(s);
  return std::to_string(s) + " " + (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

std::string os_error_text(int err) {
  char buf[256];
  // This variant may return a pointer to a static string and leave buf untouched, so the returned
  // pointer must be read, not buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);  // GNU variant
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

// The pointer must not be null, as rethrowing a null exception_ptr is undefined. The handlers run
// from specific to general: AppError and std::system_error both derive from std::exception and
// would be swallowed by its handler if that came first.
AppError to_app_error(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const AppError& err) {
    return err;
  } catch (const std::system_error& err) {
    // Built from the code alone, so extra context in what(), such as the paths of a
    // filesystem_error, is not carried over.
    return app_error_from_io(err.code());
  } catch (const std::exception& err) {
    return AppError::internal(err.what());
  } catch (...) {
    // Catches thrown values that do not derive from std::exception and so have no text to pass on.
    return AppError::internal("unknown error");
  }
}

}  // namespace tessara::core
