/*
 * Checks the error type that takes a failure from where it happens to an HTTP answer. Named
 * factories fix the kind and the message, and from these come the text form, the status and the
 * JSON detail body. The conversion functions put a prefix on foreign failures, pass on an AppError
 * raised inside the work without prefixing it again, and turn a caught exception into an AppError.
 */
#include "core/app_error.h"

#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

namespace tessara::core {
namespace {

TEST(AppError, EveryKindHasItsTextStatusAndDetailBody) {
  struct Case {
    AppError error;
    const char* text;
    int status;
  };
  // Row order matters: the body checks after the loop pick rows 0 and 7 by index. Code 599 has no
  // reason phrase, so a placeholder fills the text while the status stays 599.
  const Case cases[] = {
      {AppError::not_found("Image not found"), "Not found: Image not found", 404},
      {AppError::bad_request("m"), "Bad request: m", 400},
      {AppError::unauthorized("m"), "Unauthorized: m", 401},
      {AppError::forbidden("m"), "Forbidden: m", 403},
      {AppError::too_many_requests("m"), "Too many requests: m", 429},
      {AppError::internal("m"), "Internal error: m", 500},
      {AppError::service_unavailable("m"), "Service unavailable: m", 503},
      {AppError::upstream(502, "boom"), "Upstream error (502 Bad Gateway): boom", 502},
      {AppError::upstream(599, "m"), "Upstream error (599 <unknown status code>): m", 599},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_STREQ(c.error.what(), c.text);
    EXPECT_EQ(c.error.status(), c.status);
  }
  // The body carries the message alone, never the text form.
  EXPECT_EQ(cases[0].error.detail_body(), R"({"detail":"Image not found"})");
  EXPECT_EQ(cases[7].error.detail_body(), R"({"detail":"boom"})");
}

TEST(AppError, EmptyMessageAndEscaping) {
  auto empty = AppError::not_found("");
  EXPECT_EQ(empty.display(), "Not found: ");
  EXPECT_EQ(empty.detail_body(), R"({"detail":""})");

  auto tricky = AppError::bad_request("say \"hi\"\\ \nnext\ttab \x01");
  EXPECT_EQ(tricky.display(), "Bad request: say \"hi\"\\ \nnext\ttab \x01");
  EXPECT_EQ(tricky.detail_body(), R"({"detail":"say \"hi\"\\ \nnext\ttab \u0001"})");

  // Bytes that are not UTF-8 never make building the body fail.
  EXPECT_EQ(AppError::internal("bad \xff byte").detail_body(), "{\"detail\":\"bad \xEF\xBF\xBD byte\"}");
}

TEST(AppError, ConversionsCarryTheirPrefixes) {
  auto db = database_error("no such table: images");
  EXPECT_EQ(db.kind(), AppError::Kind::Internal);
  EXPECT_EQ(db.status(), 500);
  EXPECT_EQ(db.message(), "Database error: no such table: images");
  // Two prefixes stack here: the kind's own, added by display(), and the one database_error put
  // into the message. The body shows just the second, because it is built from the message.
  EXPECT_EQ(db.display(), "Internal error: Database error: no such table: images");
  EXPECT_EQ(db.detail_body(), R"({"detail":"Database error: no such table: images"})");

  EXPECT_EQ(pool_error("timed out waiting for connection").message(),
            "Connection pool error: timed out waiting for connection");
  EXPECT_EQ(app_error_from_io("disk full").message(), "IO error: disk full");
  // An error code yields the system's text plus its number, ENOENT being 2; a plain string, as in
  // the check before, gets the prefix alone.
  EXPECT_EQ(app_error_from_io(std::error_code(ENOENT, std::generic_category())).message(),
            "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(task_join_error("task was cancelled").message(), "Task join error: task was cancelled");
  for (const auto& e : {pool_error("x"), app_error_from_io("x"), task_join_error("x")}) EXPECT_EQ(e.status(), 500);
}

TEST(AppError, CaughtExceptionsAreWrappedOnce) {
  struct Case {
    AppError got;
    std::string message;
  };
  // Rows 1 and 3, counted from 0, wrap an error that already has the prefix. Adding it again would
  // give "Database error: Database error: no such table: users".
  const Case cases[] = {
      {database_error(std::runtime_error("disk I/O error")), "Database error: disk I/O error"},
      {database_error(database_error("no such table: users")), "Database error: no such table: users"},
      {pool_error(std::runtime_error("closed")), "Connection pool error: closed"},
      {pool_error(pool_error("timed out waiting for connection")),
       "Connection pool error: timed out waiting for connection"},
      // Another kind of AppError from inside the work keeps its kind and text.
      {database_error(AppError::not_found("User not found")), "User not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got.message(), c.message);
  // Row 4 went through database_error as a not-found error and must still answer 404, not the 500
  // of a database failure.
  EXPECT_EQ(cases[4].got.status(), 404);
}

TEST(AppError, ReasonPhrasesAndAnyExceptionAsAppError) {
  EXPECT_EQ(status_line_text(413), "413 Payload Too Large");
  EXPECT_EQ(status_line_text(422), "422 Unprocessable Entity");
  EXPECT_EQ(status_line_text(431), "431 Request Header Fields Too Large");
  EXPECT_EQ(status_line_text(451), "451 Unavailable For Legal Reasons");
  EXPECT_EQ(status_line_text(511), "511 Network Authentication Required");
  EXPECT_EQ(status_line_text(999), "999 <unknown status code>");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");

  // The exception is taken by value in its own type because make_exception_ptr stores the static
  // type; through a base class the AppError and system_error cases could no longer be told apart.
  auto from = [](auto ex) { return to_app_error(std::make_exception_ptr(ex)); };
  EXPECT_EQ(from(AppError::forbidden("no")).display(), "Forbidden: no");
  // The word "open" is part of what() but not of the expected message, so the text has to come
  // from the error code.
  EXPECT_EQ(from(std::system_error(EISDIR, std::generic_category(), "open")).message(),
            "IO error: Is a directory (os error 21)");
  EXPECT_EQ(from(std::runtime_error("odd")).display(), "Internal error: odd");
}

}  // namespace
}  // namespace tessara::core
