/*
 * Requests are routed by walking a tree of path segments to an Endpoint, whose layered service
 * picks the handler for the method. Registration fills the tree through slot_for, while the
 * endpoints vector owns what the nodes point to. A path the tree does not match goes to the prefix
 * table of fallback nests, then to the fallback service. Buffered bodies are read inside the
 * layers, just before the handler, so a layer can answer without the body. A layer wraps what is
 * registered when it is applied, so new patterns must be added before it to be covered.
 */
#include "server/router.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/app_error.h"
#include "core/log.h"
#include "server/body_budget.h"

namespace tessara::server {

namespace {

constexpr const char* kRouterTarget = "tessara_lib::server::router";

// The returned views point into the caller's path, whose text must outlive them.
std::vector<std::string_view> split_segments(std::string_view path) {
  // "/" -> [""], "/a" -> ["a"], "/a/" -> ["a", ""]
  std::vector<std::string_view> out;
  // With no segments, matching ends at the root node, which only a service nested at "/" can
  // answer, because the route "/" lives one level down under the empty literal.
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    if (slash == std::string_view::npos) {
      out.push_back(path);
      break;
    }
    out.push_back(path.substr(0, slash));
    path.remove_prefix(slash + 1);
  }
  return out;
}

// An empty last segment keeps the trailing slash: ["x", "a", ""] from 1 gives "a/".
std::string join_rest(const std::vector<std::string_view>& segs, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < segs.size(); ++i) {
    if (i > from) out += '/';
    out.append(segs[i]);
  }
  return out;
}

struct MethodEntry {
  std::string method;
  Handler handler;
  RouteOptions options;
};

}  // namespace

// One path pattern (or nested service) with its handlers and its layered service.
struct Endpoint {
  std::vector<MethodEntry> methods;  // registration order; "*" is the any-route
  Service service;                   // the method dispatch, wrapped by the layers applied since
  RouteOptions nest_options;         // nested services only
  bool nested = false;

  // An exact method wins, then HEAD borrows the GET handler, and only then does "*" apply. With
  // GET and "*" registered, HEAD therefore runs the GET handler.
  const MethodEntry* find(std::string_view method) const {
    for (const auto& m : methods)
      if (m.method == method) return &m;
    if (method == "HEAD")
      for (const auto& m : methods)
        if (m.method == "GET") return &m;
    for (const auto& m : methods)
      if (m.method == "*") return &m;
    return nullptr;
  }

  // HEAD is listed after GET because find() serves it from there, unless it has its own entry and
  // would appear twice. A path with GET and POST gives "GET,HEAD,POST".
  std::string allow() const {
    std::string out;
    auto add = [&](std::string_view m) {
      if (!out.empty()) out += ',';
      out.append(m);
    };
    bool has_head = false;
    for (const auto& m : methods) has_head = has_head || m.method == "HEAD";
    for (const auto& m : methods) {
      if (m.method == "*") continue;
      add(m.method);
      if (m.method == "GET" && !has_head) add("HEAD");
    }
    return out;
  }
};

namespace {

// The Endpoint pointers do not own; Impl::endpoints does. One node can hold an exact route, a tail
// and a nested service side by side.
struct Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
  std::unique_ptr<Node> capture;
  std::string capture_name;
  Endpoint* tail = nullptr;
  std::string tail_name;
  Endpoint* endpoint = nullptr;
  Endpoint* nest = nullptr;

  Node* literal(std::string_view seg) const {
    for (const auto& [k, v] : literals)
      if (k == seg) return v.get();
    return nullptr;
  }
};

struct Match {
  Endpoint* endpoint = nullptr;
  std::vector<std::pair<std::string, std::string>> params;
  std::string mount_path;
};

// Tries the literal child, the capture, the tail and then the nest, backtracking when a branch
// fails deeper down. With "/a/x" and "/{id}/y", the path "/a/y" enters literal "a", fails at "y",
// then matches with id = "a". Since children are tried before this node's own tail and nest, the
// deeper match wins.
bool match_node(const Node& node, const std::vector<std::string_view>& segs, std::size_t i, Match& m) {
  if (i == segs.size()) {
    if (node.endpoint) {
      m.endpoint = node.endpoint;
      return true;
    }
    if (node.nest) {
      m.endpoint = node.nest;
      // Ending exactly on the nest gives an empty mount path, whereas a trailing slash reaches the
      // branch below and gives "/".
      m.mount_path.clear();
      return true;
    }
    return false;
  }
  std::string_view seg = segs[i];
  if (const Node* lit = node.literal(seg); lit && match_node(*lit, segs, i + 1, m)) return true;
  // An empty segment is no capture value, so "/users/" does not match "/users/{id}".
  if (node.capture && !seg.empty()) {
    m.params.emplace_back(node.capture_name, std::string(seg));
    if (match_node(*node.capture, segs, i + 1, m)) return true;
    // Drops the capture of the failed branch, which would otherwise show up among the parameters
    // of a later match.
    m.params.pop_back();
  }
  if (node.tail) {
    std::string rest = join_rest(segs, i);
    // A tail needs at least one character: "/files/" does not match "/files/{*p}", but
    // "/files/a/b" does, with p = "a/b".
    if (!rest.empty()) {
      m.params.emplace_back(node.tail_name, std::move(rest));
      m.endpoint = node.tail;
      return true;
    }
  }
  if (node.nest) {
    m.endpoint = node.nest;
    // For a service nested at "/x", the path "/x/a/b" leaves "/a/b". Captures taken on the way to
    // the nest stay in params.
    m.mount_path = '/';
    m.mount_path += join_rest(segs, i);
    return true;
  }
  return false;
}

// A path without its query and without an absolute-form scheme and authority.
std::string_view path_only(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto scheme_end = target.find("://") + 3;
    auto slash = target.find('/', scheme_end);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

Response method_not_allowed(const Endpoint& ep) {
  Response r(405);
  r.headers.set("Allow", ep.allow());
  return r;
}

// Reads a buffered body the connection left unread (the layers decide from the head alone).
asio::awaitable<std::optional<Response>> read_pending_body(Request& req, std::size_t limit) {
  if (!req.body_reader) co_return std::nullopt;
  // The reader is detached from the request before the read, so a later call for the same request
  // finds none and does not read the body again.
  auto reader = std::move(req.body_reader);
  req.body_reader.reset();
  // This can only lower the route's own limit, never raise it.
  if (body_needs_budget(req)) limit = std::min(limit, kUncredentialedBodyLimit);
  try {
    co_await reader->read(req, limit);
  } catch (const Rejection& r) {
    co_return r.response();
  }
  co_return std::nullopt;
}

Service not_found_service() {
  return [](Request&) -> asio::awaitable<Response> { co_return Response(404); };
}

}  // namespace

struct FallbackNest {
  std::string prefix;
  std::unique_ptr<Endpoint> endpoint;
};

struct Router::Impl {
  Node root;
  std::vector<std::unique_ptr<Endpoint>> endpoints;
  // Searched in registration order with the first match winning, so "/a/b" must be added before
  // "/a" to be reached.
  std::vector<FallbackNest> fallback_nests;
  Service fallback = not_found_service();
  RouteOptions fallback_options;
  // Counts distinct route patterns, while method_routes counts method and pattern pairs; nested
  // services add to neither.
  std::size_t paths = 0;
  std::size_t method_routes = 0;
  std::vector<std::string> method_route_names;

  static Service dispatch_service(Endpoint* ep) {
    // The raw pointer stays good because each Endpoint is a separate heap object that does not
    // move when the vector grows. Methods are looked up per request, so one added later to an
    // existing pattern also runs under the layers already applied to it.
    return [ep](Request& req) -> asio::awaitable<Response> {
      const MethodEntry* m = ep->find(req.method);
      // Answered before the body is read, since without a method entry there is no body limit to
      // apply.
      if (!m) co_return method_not_allowed(*ep);
      if (m->options.body == BodyMode::Buffered) {
        if (auto refused = co_await read_pending_body(req, m->options.body_limit)) co_return std::move(*refused);
      }
      co_return co_await call_handler(m->handler, req);
    };
  }

  // The endpoint slot a pattern names in the tree (created as needed): the node's exact slot, its
  // tail slot for "{*name}" patterns, or its nest slot for nested services.
  Endpoint*& slot_for(std::string_view pattern, bool nest) {
    if (pattern.empty() || pattern.front() != '/')
      throw std::logic_error("route pattern must start with '/': " + std::string(pattern));
    auto segs = split_segments(pattern);
    if (nest && !segs.empty() && segs.back().empty()) segs.pop_back();  // "/x/" nests like "/x"
    Node* node = &root;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      std::string_view seg = segs[i];
      bool braces = seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
      if (braces && seg.size() > 3 && seg[1] == '*') {
        if (i + 1 != segs.size() || nest) throw std::logic_error("tail capture must be last: " + std::string(pattern));
        // Cuts the leading "{*" and the closing brace: "{*path}" has 7 characters, so 4 are taken
        // from position 2.
        std::string name(seg.substr(2, seg.size() - 3));
        if (node->tail && node->tail_name != name)
          throw std::logic_error("conflicting tail route: " + std::string(pattern));
        node->tail_name = std::move(name);
        return node->tail;
      }
      if (braces) {
        std::string name(seg.substr(1, seg.size() - 2));
        if (name.empty()) throw std::logic_error("empty capture name: " + std::string(pattern));
        // Patterns through this node share one capture child and so one name: "/u/{id}" followed
        // by "/u/{name}/x" is refused.
        if (!node->capture) {
          node->capture = std::make_unique<Node>();
          node->capture_name = name;
        } else if (node->capture_name != name) {
          throw std::logic_error("conflicting capture names at " + std::string(pattern));
        }
        node = node->capture.get();
        continue;
      }
      // A capture must fill its whole segment, so a mixed one such as "v{id}" is refused at
      // registration.
      if (seg.find_first_of("{}") != std::string_view::npos)
        throw std::logic_error("malformed route segment: " + std::string(pattern));
      Node* next = node->literal(seg);
      if (!next) {
        node->literals.emplace_back(std::string(seg), std::make_unique<Node>());
        next = node->literals.back().second.get();
      }
      node = next;
    }
    return nest ? node->nest : node->endpoint;
  }

  // The endpoint of a route pattern, created on first use.
  Endpoint* endpoint_for(std::string_view pattern) {
    // The slot is a reference into the tree, so assigning to it below is what makes the pattern
    // reachable.
    Endpoint*& slot = slot_for(pattern, false);
    if (slot) return slot;
    auto ep = std::make_unique<Endpoint>();
    ep->service = dispatch_service(ep.get());
    slot = ep.get();
    ++paths;
    endpoints.push_back(std::move(ep));
    return slot;
  }
};

namespace {

Service nested_service(Service svc, RouteOptions opts) {
  // The body is read under the limit of the nest's own options, as the service's inner routes are
  // unknown here.
  return [svc = std::move(svc), opts](Request& req) -> asio::awaitable<Response> {
    if (opts.body == BodyMode::Buffered) {
      if (auto refused = co_await read_pending_body(req, opts.body_limit)) co_return std::move(*refused);
    }
    co_return co_await call_handler(svc, req);
  };
}

}  // namespace

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
// Moving hands over the Impl pointer only, so endpoint addresses held by the tree and the services
// stay valid. The moved-from router has no Impl and must not be used until assigned again.
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::route(std::string_view method, std::string_view pattern, Handler h, RouteOptions opts) {
  Endpoint* ep = impl_->endpoint_for(pattern);
  if (ep->nested) throw std::logic_error("route on a nested service: " + std::string(pattern));
  // Methods are compared as exact text, so "*" can stand beside GET on one pattern, but a second
  // GET is refused.
  for (const auto& m : ep->methods)
    if (m.method == method) throw std::logic_error("duplicate route " + std::string(method) + " " + std::string(pattern));
  ep->methods.push_back(MethodEntry{std::string(method), std::move(h), opts});
  ++impl_->method_routes;
  impl_->method_route_names.push_back(std::string(method) + " " + std::string(pattern));
}

void Router::nest_service(std::string_view prefix, Service s, RouteOptions opts) {
  auto ep = std::make_unique<Endpoint>();
  ep->nested = true;
  ep->nest_options = opts;
  ep->service = nested_service(std::move(s), opts);
  Endpoint*& slot = impl_->slot_for(prefix, true);
  // "/x" and "/x/" name the same slot, so nesting at both is refused.
  if (slot) throw std::logic_error("service already nested at " + std::string(prefix));
  slot = ep.get();
  impl_->endpoints.push_back(std::move(ep));
}

void Router::nest_fallback(std::string_view prefix, Service s, RouteOptions opts) {
  auto ep = std::make_unique<Endpoint>();
  ep->nested = true;
  ep->nest_options = opts;
  ep->service = nested_service(std::move(s), opts);
  // Trailing slashes are cut because the lookup expects the slash right after the prefix; "/x/" is
  // stored as "/x".
  std::string p(prefix);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  impl_->fallback_nests.push_back(FallbackNest{std::move(p), std::move(ep)});
}

void Router::set_fallback(Service s, RouteOptions opts) {
  // Replaces the whole layered service, so layers applied earlier no longer cover the fallback;
  // set it before calling layer().
  impl_->fallback = std::move(s);
  impl_->fallback_options = opts;
}

void Router::layer(const Layer& l) {
  // Each call wraps the result of the one before, so the layer applied last sees the request first
  // and the response last. The 405 answer is made inside and passes through the layers too.
  for (auto& ep : impl_->endpoints) ep->service = l(std::move(ep->service));
  for (auto& fb : impl_->fallback_nests) fb.endpoint->service = l(std::move(fb.endpoint->service));
  impl_->fallback = l(std::move(impl_->fallback));
}

namespace {

// The fallback-table entry whose prefix covers `path`, and the rest of the path.
const FallbackNest* find_fallback_nest(const std::vector<FallbackNest>& nests, std::string_view path,
                                       std::string& rest) {
  // The prefix must end at a segment border: "/api" covers "/api" with an empty rest and "/api/x"
  // with "/x", but not "/apix".
  for (const auto& fb : nests) {
    if (path == fb.prefix) {
      rest.clear();
      return &fb;
    }
    if (path.size() > fb.prefix.size() && path.starts_with(fb.prefix) && path[fb.prefix.size()] == '/') {
      rest = std::string(path.substr(fb.prefix.size()));
      return &fb;
    }
  }
  return nullptr;
}

}  // namespace

asio::awaitable<Response> Router::dispatch(Request& req) const {
  try {
    std::string_view path = path_only(req.path.empty() ? std::string_view(req.target) : std::string_view(req.path));
    Match m;
    if (match_node(impl_->root, split_segments(path), 0, m)) {
      // Captures are handed on exactly as they stood in the path; decoding is left to the readers.
      req.path_params = std::move(m.params);
      req.mount_path = std::move(m.mount_path);
      co_return co_await m.endpoint->service(req);
    }
    std::string rest;
    if (const FallbackNest* fb = find_fallback_nest(impl_->fallback_nests, path, rest)) {
      req.mount_path = std::move(rest);
      co_return co_await fb->endpoint->service(req);
    }
    co_return co_await impl_->fallback(req);
  } catch (const core::AppError& e) {
    co_return api_error_response(e);
  } catch (const Rejection& r) {
    co_return r.response();
  } catch (const std::exception& e) {
    // Catches what a layer or the fallback throws outside call_handler, so the failure is still
    // answered with a response.
    core::log::error(kRouterTarget, "[Server] Request failed: {}", e.what());
    co_return api_error_response(core::AppError::internal(e.what()));
  }
}

// Follows the same order as dispatch without running anything, so the two must change together or
// a request would be read under another route's options. A known path without the method gets
// default options, as dispatch answers it with 405.
RouteOptions Router::body_options(std::string_view method, std::string_view raw_path) const {
  std::string_view path = path_only(raw_path);
  Match m;
  if (match_node(impl_->root, split_segments(path), 0, m)) {
    if (m.endpoint->nested) return m.endpoint->nest_options;
    const MethodEntry* e = m.endpoint->find(method);
    return e ? e->options : RouteOptions{};
  }
  std::string rest;
  if (const FallbackNest* fb = find_fallback_nest(impl_->fallback_nests, path, rest))
    return fb->endpoint->nest_options;
  return impl_->fallback_options;
}

std::size_t Router::path_count() const { return impl_->paths; }
std::size_t Router::method_route_count() const { return impl_->method_routes; }

std::vector<std::string> Router::method_routes() const { return impl_->method_route_names; }

// Turns exceptions into responses inside the layers. If they escaped to dispatch instead, a layer
// that edits the response after its co_await, such as set_header_if_absent, would be skipped for
// errors.
asio::awaitable<Response> call_handler(const Handler& h, Request& req) {
  try {
    co_return co_await h(req);
  } catch (const core::AppError& e) {
    co_return api_error_response(e);
  } catch (const Rejection& r) {
    co_return r.response();
  } catch (const std::exception& e) {
    core::log::error(kRouterTarget, "[Server] Handler failed: {}", e.what());
    co_return api_error_response(core::AppError::internal(e.what()));
  }
}

std::string RouteGroup::full(std::string_view path) const {
  // Under the prefix "/api", "/" names "/api" itself and not "/api/"; other paths are simply
  // appended, so "/x" needs its own leading slash.
  if (path == "/") return prefix_;
  return prefix_ + std::string(path);
}

void RouteGroup::route(std::string_view method, std::string_view path, Handler h, RouteOptions opts) {
  router_.route(method, full(path), std::move(h), opts);
}

// The subgroup registers on the same router, with prefixes adding up: "/api" and "/v1" give
// "/api/v1".
RouteGroup RouteGroup::group(std::string_view sub) const { return RouteGroup(router_, full(sub)); }

}  // namespace tessara::server
