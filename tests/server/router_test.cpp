// The router in process: pattern precedence, groups, method routing, nested services, the
// fallback table and which routes each layer covers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/app_error.h"
#include "server/build_router.h"
#include "server/router.h"
#include "support/test_env.h"

namespace tessara::server {
namespace {

// Builds a Request by hand, with no socket or parser, and drives dispatch to its end on a private
// io_context. The target is split at the first '?': "/a?x=1" gives path "/a" and query "x=1",
// while "/a?" sets has_query with an empty query. Dispatch has to finish normally, because the
// result is dereferenced unconditionally.
Response run(const Router& router, std::string method, std::string target) {
  Request req;
  req.peer = PeerAddress{asio::ip::make_address("127.0.0.1"), 50000};
  req.headers.add("Host", "localhost:8790");
  req.method = std::move(method);
  req.target = target;
  // Without a '?', q is npos, so substr(0, q) takes the whole target as the path.
  auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) {
    req.has_query = true;
    req.query = target.substr(q + 1);
  }
  asio::io_context io;
  std::optional<Response> out;
  // The coroutine refers to locals of this frame; they stay valid because io.run() below blocks
  // until it has finished.
  auto task = [&]() -> asio::awaitable<void> { out = co_await router.dispatch(req); };
  asio::co_spawn(io, task, asio::detached);
  io.run();
  return std::move(*out);
}

// The marker lets a comparison fail visibly when the body isn't text, instead of dereferencing a
// missing one.
std::string body_of(const Response& r) { return r.text_body() ? *r.text_body() : std::string("<not text>"); }

// A handler answering its name, its captures and its mount path.
Handler named(std::string name) {
  // Everything the router passed to the handler is written into the body, so one string comparison
  // checks both which route won and what it received. Matching GET "/api/images/42" on
  // "/{image_id}" gives "item|image_id=42".
  return [name](Request& req) -> asio::awaitable<Response> {
    std::string text = name;
    for (const auto& [k, v] : req.path_params) text += "|" + k + "=" + v;
    // An empty mount path adds nothing, which keeps "/thumbnails" ("thumbs") distinct from
    // "/thumbnails/" ("thumbs|mount=/").
    if (!req.mount_path.empty()) text += "|mount=" + req.mount_path;
    if (req.has_query) text += "|query=" + req.query;
    co_return text_response(200, text);
  };
}

// The routes overlap on purpose: "/folders" competes with "/{image_id}", and two methods share one
// capture pattern. A "/" inside a group stands for the bare prefix, so "/api/images" matches and
// "/api/images/" doesn't.
Router table_router() {
  Router r;
  r.get("/api", named("api"));
  RouteGroup images(r, "/api/images");
  images.get("/", named("list"));
  images.get("/folders", named("folders"));
  images.get("/{image_id}", named("item"));
  images.del("/{image_id}", named("delete"));
  images.get("/{image_id}/file", named("file"));
  RouteGroup create(r, "/api/create");
  // Two patterns are registered because the root with its trailing slash and the catch-all are
  // told apart: ".../s1/" reaches studio-root, ".../s1/a/b/c" reaches studio-rest with rest=a/b/c,
  // and ".../s1" matches neither.
  create.any("/studio/{session_id}/", named("studio-root"));
  create.any("/studio/{session_id}/{*rest}", named("studio-rest"));
  RouteGroup settings(r, "/api/settings");
  settings.get("/", named("settings"));
  auto family = settings.group("/family-mode");
  family.get("/", named("family"));
  family.post("/unlock", named("unlock"));
  RouteGroup web(r, "/api/settings/svp/web");
  web.get("/drm-check", named("drm"));
  RouteGroup history(r, "/api/watch-history");
  // The bare prefix has DELETE only, so a GET there must answer 405 with "DELETE" in Allow and
  // must not slip into the capture route below.
  history.del("/", named("history-clear"));
  history.get("/{image_id}", named("history-get"));
  return r;
}

struct Case {
  const char* method;
  const char* target;
  unsigned status;
  const char* body;   // nullptr: not checked
  const char* allow;  // nullptr: no Allow header
};

// The rows fix several rules at once. A literal beats a capture, a capture doesn't match an empty
// segment ("/api/images//file" is 404), and captured text stays percent-encoded ("%34%32" isn't
// turned into "42"). HEAD is served by the GET handler, so Allow lists it next to GET. A known
// path with the wrong method is 405, an unknown path 404.
TEST(Router, MatchesByPrecedenceWithoutSlashNormalisation) {
  Router r = table_router();
  const Case cases[] = {
      {"GET", "/api/images", 200, "list", nullptr},
      {"GET", "/api/images/", 404, "", nullptr},
      {"GET", "/api/images/folders", 200, "folders", nullptr},
      {"GET", "/api/images/42", 200, "item|image_id=42", nullptr},
      {"DELETE", "/api/images/42", 200, "delete|image_id=42", nullptr},
      {"HEAD", "/api/images/42", 200, "item|image_id=42", nullptr},
      {"GET", "/api/images/42/file", 200, "file|image_id=42", nullptr},
      {"GET", "/api/images/%34%32?directory_id=1", 200, "item|image_id=%34%32|query=directory_id=1", nullptr},
      {"GET", "/api/images//file", 404, "", nullptr},
      {"PUT", "/api/images", 405, "", "GET,HEAD"},
      {"POST", "/api/images/42", 405, "", "GET,HEAD,DELETE"},
      {"GET", "/api/create/studio/s1/", 200, "studio-root|session_id=s1", nullptr},
      {"POST", "/api/create/studio/s1", 404, "", nullptr},
      {"PATCH", "/api/create/studio/s1/a/b/c", 200, "studio-rest|session_id=s1|rest=a/b/c", nullptr},
      {"GET", "/api/settings", 200, "settings", nullptr},
      {"GET", "/api/settings/family-mode", 200, "family", nullptr},
      {"POST", "/api/settings/family-mode/unlock", 200, "unlock", nullptr},
      {"GET", "/api/settings/svp/web/drm-check", 200, "drm", nullptr},
      {"DELETE", "/api/watch-history", 200, "history-clear", nullptr},
      {"GET", "/api/watch-history", 405, "", "DELETE"},
      {"GET", "/api/watch-history/7", 200, "history-get|image_id=7", nullptr},
      {"GET", "/nothing/here", 404, "", nullptr},
  };
  for (const auto& c : cases) {
    Response res = run(r, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    // An expected "" is compared too: it demands a text body that is empty, since a body of
    // another kind would read "<not text>".
    if (c.body) {
      EXPECT_EQ(body_of(res), c.body) << c.method << " " << c.target;
    }
    // Rows without an expected Allow assert its absence, so a stray header on a 200 or a 404 fails
    // as well.
    auto allow = res.headers.get("Allow");
    if (c.allow) {
      EXPECT_EQ(allow.value_or("<none>"), c.allow) << c.method << " " << c.target;
    } else {
      EXPECT_FALSE(allow) << c.method << " " << c.target;
    }
  }
}

// A nested handler sees the part of the path after its prefix as the mount path, with the slash
// kept: "/remote/api/images?page=2" arrives as "/api/images" plus the query. Both kinds of nesting
// accept the bare prefix too, where the mount path is empty.
TEST(Router, NestedServicesAndTheFallbackTableSeeTheRestOfThePath) {
  Router r;
  r.get("/api/x", named("x"));
  r.nest_service("/thumbnails", named("thumbs"));
  r.nest_fallback("/remote", named("remote"), RouteOptions{BodyMode::Stream});
  EXPECT_EQ(body_of(run(r, "GET", "/thumbnails")), "thumbs");
  EXPECT_EQ(body_of(run(r, "GET", "/thumbnails/")), "thumbs|mount=/");
  EXPECT_EQ(body_of(run(r, "GET", "/thumbnails/ab/cd.webp")), "thumbs|mount=/ab/cd.webp");
  EXPECT_EQ(body_of(run(r, "POST", "/remote")), "remote");
  EXPECT_EQ(body_of(run(r, "DELETE", "/remote/api/images?page=2")), "remote|mount=/api/images|query=page=2");
  // A prefix ends at a segment boundary, so sharing the leading characters "/remote" isn't enough.
  EXPECT_EQ(run(r, "GET", "/remotex").status, 404u);

  // The body mode is looked up from method and path alone, without running a handler. Stream comes
  // from the options given to the nested fallback; a path without such options, or an unknown one,
  // gives Buffered.
  EXPECT_EQ(r.body_mode("POST", "/remote/api/images/upload"), BodyMode::Stream);
  EXPECT_EQ(r.body_mode("POST", "/api/x"), BodyMode::Buffered);
  EXPECT_EQ(r.body_mode("POST", "/unknown"), BodyMode::Buffered);
}

// Makes a layer that leaves its name on each response passing through. The name is added after the
// inner service returns, so inner layers write first and the header values read from innermost to
// outermost.
Layer tag(std::string name) {
  return [name](Service inner) -> Service {
    // A coroutine lambda reads its captures through the closure object, not from the coroutine
    // frame, so the returned Service must stay alive until its responses have completed.
    return [inner, name](Request& req) -> asio::awaitable<Response> {
      Response res = co_await inner(req);
      res.headers.add("X-Layer", name);
      co_return res;
    };
  };
}

std::string layers_of(const Response& r) {
  std::string out;
  for (auto v : r.headers.all("X-Layer")) out += std::string(v) + ";";
  return out;
}

// Layering wraps what exists at the moment of the call. "/early" precedes both layers and collects
// "first;second;", the two mounts sit between them and collect only "second;", and "/late"
// collects nothing. A 405 carries the layers of its path.
TEST(Router, ALayerCoversExactlyWhatWasRegisteredBeforeIt) {
  Router r;
  r.get("/early", named("early"));
  r.layer(tag("first"));
  r.nest_service("/mounted", named("mounted"));
  r.nest_fallback("/remote", named("remote"));
  r.layer(tag("second"));
  r.get("/late", named("late"));
  EXPECT_EQ(layers_of(run(r, "GET", "/early")), "first;second;");
  EXPECT_EQ(layers_of(run(r, "POST", "/early")), "first;second;");  // the 405 too
  EXPECT_EQ(layers_of(run(r, "GET", "/mounted/x")), "second;");
  EXPECT_EQ(layers_of(run(r, "GET", "/remote/x")), "second;");
  EXPECT_EQ(layers_of(run(r, "GET", "/late")), "");
  EXPECT_EQ(layers_of(run(r, "GET", "/nowhere")), "first;second;");  // the default fallback

  // The default fallback existed before both layers and was wrapped by them. Its replacement is
  // installed after them, so the same unknown path now comes back without tags.
  r.set_fallback(named("page"));
  EXPECT_EQ(layers_of(run(r, "GET", "/nowhere")), "");
}

TEST(Router, HandlerExceptionsBecomeAnswersInsideTheLayers) {
  Router r;
  // The co_return after the throw is never reached, but it makes the lambda a coroutine; the
  // exception then surfaces when the router awaits the handler, not while it calls it.
  r.get("/app-error", [](Request&) -> asio::awaitable<Response> {
    throw core::AppError::bad_request("directory_id is required");
    co_return Response(200);
  });
  r.get("/rejection", [](Request&) -> asio::awaitable<Response> {
    throw Rejection(400, "Failed to deserialize query string: duplicate field `page`");
    co_return Response(200);
  });
  // The tag is added only when the inner service returns normally, so finding "outer;" on the
  // answers below shows that the exception had become a response before it reached the layer.
  r.layer(tag("outer"));
  Response a = run(r, "GET", "/app-error");
  EXPECT_EQ(a.status, 400u);
  // The two exception types differ in form: an AppError becomes JSON with a "detail" field, a
  // Rejection sends its message verbatim as plain text.
  EXPECT_EQ(body_of(a), R"({"detail":"directory_id is required"})");
  EXPECT_EQ(a.headers.get("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(layers_of(a), "outer;");
  Response b = run(r, "GET", "/rejection");
  EXPECT_EQ(b.status, 400u);
  EXPECT_EQ(body_of(b), "Failed to deserialize query string: duplicate field `page`");
  EXPECT_EQ(b.headers.get("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(layers_of(b), "outer;");
}

TEST(Router, MalformedOrConflictingRegistrationsAreRefused) {
  Router r;
  r.get("/a/{id}", named("a"));
  // The refused cases in order: the same method and pattern twice, a different capture name in a
  // position already named, a catch-all that isn't last, a capture sharing its segment with
  // literal text, and a pattern without a leading slash.
  EXPECT_THROW(r.get("/a/{id}", named("again")), std::logic_error);
  EXPECT_THROW(r.get("/a/{other}/b", named("b")), std::logic_error);
  EXPECT_THROW(r.get("/t/{*rest}/more", named("t")), std::logic_error);
  EXPECT_THROW(r.get("/x/y{z}", named("x")), std::logic_error);
  EXPECT_THROW(r.get("no-slash", named("x")), std::logic_error);
  r.post("/a/{id}", named("post"));  // another method on the same pattern is fine
  // Refused registrations must leave nothing behind: only "/a/{id}" counts as a path, with GET and
  // POST as its two method routes.
  EXPECT_EQ(r.path_count(), 1u);
  EXPECT_EQ(r.method_route_count(), 2u);
}

// Assembles the complete router over a temporary directory holding a thumbnail and a frontend,
// then checks which layers each kind of route gets. The "access" tag stands in for access control,
// so its presence on a response shows that the request went through it.
TEST(BuildRouter, GroupsAndTheLayerOfEachKindOfRoute) {
  tessara::testing::TempDir dir;
  auto fe = dir.path() / "dist";
  std::filesystem::create_directories(fe / "assets");
  std::filesystem::create_directories(dir.path() / "thumbnails");
  tessara::testing::write_file(fe / "index.html", "page");
  tessara::testing::write_file(fe / "assets" / "a.js", "js");
  tessara::testing::write_file(dir.path() / "thumbnails" / "t.webp", "t");

  RouterConfig cfg;
  cfg.data_dir = dir.path();
  cfg.frontend_dir = fe;
  cfg.main_routes.push_back([](Router& r) { r.get("/api/direct-files/{token}", named("direct")); });
  cfg.groups.push_back({"/api/images", [](RouteGroup& g) {
                          g.get("/", named("list"));
                          g.get("/{image_id}", named("item"));
                        }});
  cfg.groups.push_back({"/api/settings", [](RouteGroup& g) {
                          g.get("/", named("settings"));
                          auto family = g.group("/family-mode");
                          family.post("/unlock", named("unlock"));
                        }});
  cfg.access_control = tag("access");
  cfg.remote_proxy = named("remote");
  Router r = build_router(cfg);
  // The thumbnails, the remote proxy and the frontend files don't add to this count.
  EXPECT_EQ(r.path_count(), 7u);  // /api, /health, direct files, 2 images, settings, unlock

  struct Row {
    const char* method;
    const char* target;
    const char* body;
    bool access;
    bool api_headers;  // Cache-Control and Referrer-Policy
    bool cors;
  };
  const Row rows[] = {
      {"GET", "/health", R"({"status":"healthy"})", true, true, true},
      {"GET", "/api/direct-files/abc", "direct|token=abc", true, true, true},
      {"GET", "/api/images", "list", true, true, true},
      {"GET", "/api/images/5", "item|image_id=5", true, true, true},
      {"POST", "/api/settings/family-mode/unlock", "unlock", true, true, true},
      {"GET", "/thumbnails/t.webp", nullptr, true, false, true},
      {"POST", "/remote/api/x?q=1", "remote|mount=/api/x|query=q=1", false, false, true},
      {"OPTIONS", "/remote/api/x", "", false, false, true},
      {"GET", "/assets/a.js", nullptr, false, false, false},
      {"GET", "/api/images/", nullptr, false, false, false},  // the page
  };
  // Vary serves as the sign of the CORS layer. The remote mount has CORS but neither access
  // control nor the API headers, and its OPTIONS request is answered with an empty body without
  // reaching the proxy handler. "/api/images/" matches no API route because of its trailing slash,
  // so it gets the page with none of the three.
  for (const auto& row : rows) {
    Response res = run(r, row.method, row.target);
    std::string ctx = std::string(row.method) + " " + row.target;
    if (row.body) {
      EXPECT_EQ(body_of(res), row.body) << ctx;
    }
    EXPECT_EQ(layers_of(res), row.access ? "access;" : "") << ctx;
    EXPECT_EQ(res.headers.contains("Cache-Control"), row.api_headers) << ctx;
    EXPECT_EQ(res.headers.contains("Referrer-Policy"), row.api_headers) << ctx;
    EXPECT_EQ(res.headers.contains("Vary"), row.cors) << ctx;
  }
  // build_router has to register the proxy as streaming, so that uploads passing through it aren't
  // buffered first.
  EXPECT_EQ(r.body_mode("POST", "/remote/api/images/upload"), BodyMode::Stream);
}

}  // namespace
}  // namespace tessara::server
