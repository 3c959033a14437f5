#pragma once
// The one router: path patterns with captures ("/{image_id}") and tails ("/{*rest}"), method
// routing with 405 + Allow, HEAD through the GET handler, nested services, a fallback, and layers.
// A layer covers exactly what is registered when it is applied, so the order of registrations and
// layers decides which routes each layer wraps. Built once, then shared read-only.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_types.h"

namespace tessara::server {

// How a route's request body is read before its handler runs.
enum class BodyMode {
  Buffered,  // whole, up to kBodyLimit (over it: Request::body_too_large)
  Stream,    // not read: the handler reads Request::body_stream with limits of its own
};

// The whole-body limit of a buffered route unless it names its own.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;
// The limit of the routes anyone may write to without a credential (login, token checks, pairing
// callbacks, the family lock): what they take fits in a few hundred bytes.
inline constexpr std::size_t kSmallBodyLimit = 4 * 1024;
// The limit of every buffered route for callers on other machines without an accepted credential:
// what they may do (sign in, pair, ask about a file by its path) fits in a few KiB.
inline constexpr std::size_t kUncredentialedBodyLimit = 8 * 1024;

struct RouteOptions {
  BodyMode body = BodyMode::Buffered;
  // Buffered bodies only: a longer body is refused (413), from its Content-Length when it has one.
  std::size_t body_limit = kBodyLimit;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers a handler for one method ("GET", "POST", ...; "*" for every method) at a full path
  // pattern. A malformed or conflicting pattern, or a second handler for the same method and
  // pattern, throws std::logic_error (a programming error).
  void route(std::string_view method, std::string_view pattern, Handler h, RouteOptions opts = {});
  void get(std::string_view p, Handler h, RouteOptions o = {}) { route("GET", p, std::move(h), o); }
  void post(std::string_view p, Handler h, RouteOptions o = {}) { route("POST", p, std::move(h), o); }
  void put(std::string_view p, Handler h, RouteOptions o = {}) { route("PUT", p, std::move(h), o); }
  void patch(std::string_view p, Handler h, RouteOptions o = {}) { route("PATCH", p, std::move(h), o); }
  void del(std::string_view p, Handler h, RouteOptions o = {}) { route("DELETE", p, std::move(h), o); }
  void any(std::string_view p, Handler h, RouteOptions o = {}) { route("*", p, std::move(h), o); }

  // Mounts a service at `prefix`: the prefix itself, prefix + "/" and everything below reach it with
  // Request::mount_path set to the rest of the path ("" or "/...").
  void nest_service(std::string_view prefix, Service s, RouteOptions opts = {});
  // The same, but in the fallback table: consulted only when no route matches.
  void nest_fallback(std::string_view prefix, Service s, RouteOptions opts = {});
  // Replaces the final fallback (initially an empty 404).
  void set_fallback(Service s, RouteOptions opts = {});

  // Wraps every route, nested service and fallback registered so far.
  void layer(const Layer& l);

  // Answers a request. Exceptions of handlers and layers become answers: an AppError its HTTP form,
  // a Rejection its plain text, anything else Internal.
  asio::awaitable<Response> dispatch(Request& req) const;
  // How the body of a request with this method and (raw) path is to be read.
  BodyMode body_mode(std::string_view method, std::string_view path) const { return body_options(method, path).body; }
  RouteOptions body_options(std::string_view method, std::string_view path) const;

  // Number of distinct path patterns and of method routes registered (for wiring checks).
  std::size_t path_count() const;
  std::size_t method_route_count() const;
  // "METHOD pattern" of every method route, in registration order (for wiring checks).
  std::vector<std::string> method_routes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Registers routes under a prefix: "/" becomes the prefix itself, any other path is appended.
class RouteGroup {
 public:
  RouteGroup(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}

  void route(std::string_view method, std::string_view path, Handler h, RouteOptions opts = {});
  void get(std::string_view p, Handler h, RouteOptions o = {}) { route("GET", p, std::move(h), o); }
  void post(std::string_view p, Handler h, RouteOptions o = {}) { route("POST", p, std::move(h), o); }
  void put(std::string_view p, Handler h, RouteOptions o = {}) { route("PUT", p, std::move(h), o); }
  void patch(std::string_view p, Handler h, RouteOptions o = {}) { route("PATCH", p, std::move(h), o); }
  void del(std::string_view p, Handler h, RouteOptions o = {}) { route("DELETE", p, std::move(h), o); }
  void any(std::string_view p, Handler h, RouteOptions o = {}) { route("*", p, std::move(h), o); }

  // A group nested in this one ("/family-mode" inside "/api/settings").
  RouteGroup group(std::string_view sub) const;
  const std::string& prefix() const { return prefix_; }

 private:
  std::string full(std::string_view path) const;
  Router& router_;
  std::string prefix_;
};

// Runs a handler and turns its exceptions into answers (see Router::dispatch).
asio::awaitable<Response> call_handler(const Handler& h, Request& req);

}  // namespace tessara::server
