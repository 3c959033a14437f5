#pragma once
// The one error type of handlers and services. Its text form is used wherever an error is logged
// or stored; its HTTP form (status + {"detail": message}) is what API clients see.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>

namespace tessara::core {

class AppError : public std::exception {
 public:
  enum class Kind : std::uint8_t {
    NotFound,
    BadRequest,
    Unauthorized,
    Forbidden,
    TooManyRequests,
    Internal,
    ServiceUnavailable,
    Upstream,
  };

  AppError(Kind kind, std::string message, std::uint16_t upstream_status = 0);

  static AppError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static AppError bad_request(std::string m) { return {Kind::BadRequest, std::move(m)}; }
  static AppError unauthorized(std::string m) { return {Kind::Unauthorized, std::move(m)}; }
  static AppError forbidden(std::string m) { return {Kind::Forbidden, std::move(m)}; }
  static AppError too_many_requests(std::string m) { return {Kind::TooManyRequests, std::move(m)}; }
  static AppError internal(std::string m) { return {Kind::Internal, std::move(m)}; }
  static AppError service_unavailable(std::string m) { return {Kind::ServiceUnavailable, std::move(m)}; }
  static AppError upstream(std::uint16_t status, std::string m) { return {Kind::Upstream, std::move(m), status}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The HTTP status: fixed per kind, the carried one for Upstream.
  std::uint16_t status() const;
  // "Not found: {}", "Upstream error (502 Bad Gateway): {}", ...
  std::string display() const;
  // The compact body {"detail": message}.
  std::string detail_body() const;

  const char* what() const noexcept override { return display_.c_str(); }

 private:
  Kind kind_;
  std::string message_;
  std::uint16_t upstream_status_;
  std::string display_;
};

// Conversions of lower-level errors into Internal with their fixed prefixes.
AppError database_error(std::string_view sqlite_message);   // "Database error: {}"
AppError pool_error(std::string_view pool_message);         // "Connection pool error: {}"
AppError app_error_from_io(std::string_view io_message);     // "IO error: {}"
AppError app_error_from_io(const std::error_code& ec);
AppError task_join_error(std::string_view what);            // "Task join error: {}"
// The same for a caught exception, wrapped once: an AppError already carries its prefix (a DbError
// reads "Database error: {}", a failed check-out "Connection pool error: {}") and is returned as it
// is; anything else is wrapped with its what().
AppError database_error(const std::exception& e);
AppError pool_error(const std::exception& e);

// "{code} {reason}" with the reason phrase of the registered status codes, or
// "{code} <unknown status code>".
std::string status_line_text(std::uint16_t status);
// The reason phrase alone, empty when the code has none.
std::string_view reason_phrase(std::uint16_t status);

// The text of an OS error as the system reports it: "{strerror} (os error N)".
std::string os_error_text(int err);

// Any exception turned into an AppError: AppError stays, others become Internal with what().
AppError to_app_error(const std::exception_ptr& e);

}  // namespace tessara::core
