/*
 * Runs the HTTP server on a loopback port inside the test process, over a fresh temporary library,
 * and gives tests a blocking client plus direct access to the state and databases behind it. The
 * constructor builds state, runtime and server in that order and returns only once the server is
 * ready; workers and watcher are optional and start later on the same runtime. Values shared
 * between the test thread and the server's callbacks sit in shared atomics or behind a mutex. The
 * destructor ends the watcher, then the workers, then the runtime.
 */
#include "directory_server.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/events.h"
#include "core/log.h"
#include "routes/directories/routes.h"
#include "server/listener.h"
#include "server/middleware/access_control.h"
#include "core/async_locks.h"
#include "services/tasks/task_worker.h"
#include "services/watcher/parent_poller.h"
#include "services/tasks/task_queue_control.h"

namespace tessara::routes::directories::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Gives back a marker text with the body when there is no detail to read, so a failed comparison
// shows what was received. Parsing runs with exceptions off; invalid text yields a discarded
// value, which is not an object.
std::string Reply::detail() const {
  auto j = core::Json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("detail")) return "<no detail: " + body + ">";
  return j["detail"].get<std::string>();
}

// The comparison is exact and request() stores names in lower case, so the name must be passed in
// lower case. For a repeated header the first value is returned.
std::optional<std::string> Reply::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  // Bounded by time, not by tries: on a busy machine each try (a query, a request) can take long.
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < give_up) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last try after the deadline catches a condition that came true during the final sleep, and
  // means that pred runs at least once even with a bound of zero.
  return pred();
}

DirectoryServer::DirectoryServer(std::optional<ExtraRoutes> extra) {
  core::log::set_stdout(false);
  *caller_ = asio::ip::address_v4::loopback();
  const fs::path root = tmp_.path() / "library";
  fs::create_directories(root);
  state_ = std::make_shared<core::AppState>();
  state_->libraries = std::make_shared<db::LibraryRegistry>(db::open_library(root, "Local Library"));
  state_->events = std::make_shared<core::EventBus>();
  state_->task_queue = std::make_shared<services::TaskQueue>();

  runtime_ = std::make_unique<core::Runtime>(2);
  server::ServerConfig cfg;
  // Port 0 lets the system pick a free port, so servers of parallel tests do not collide;
  // on_listening reports the one chosen.
  cfg.port = 0;
  cfg.server_ready = std::make_shared<std::atomic<bool>>(false);
  cfg.router.data_dir = root;
  auto state = state_;
  cfg.router.groups.push_back(server::RouteGroupSpec{
      "/api/directories", [state](server::RouteGroup& g) { register_directory_routes(g, state); }});
  if (extra && extra->access_control) {
    // The secret has to be in place before the next line builds the access control state from the
    // application state.
    state_->signing_secret = "directory-server-test-signing-secret";
    cfg.router.access_control = server::access_control_layer(server::make_access_control_state(*state_));
  }
  if (extra) {
    cfg.router.groups.push_back(
        server::RouteGroupSpec{extra->prefix, [state, add = extra->add](server::RouteGroup& g) { add(g, state); }});
    for (const auto& [prefix, add] : extra->more) {
      cfg.router.groups.push_back(server::RouteGroupSpec{prefix, [state, add](server::RouteGroup& g) { add(g, state); }});
    }
  }
  auto mu = caller_mu_;
  auto caller = caller_;
  // Replaces only the address, so a test can pose as another machine while the real port is kept.
  // The lock pairs with set_caller, which the test thread may call while the server is running.
  cfg.peer_override = [mu, caller](const server::PeerAddress& real) {
    std::lock_guard lock(*mu);
    return server::PeerAddress{*caller, real.port};
  };
  auto bound = std::make_shared<std::atomic<std::uint16_t>>(0);
  cfg.on_listening = [bound](std::uint16_t p) { bound->store(p); };
  // Copied out first because cfg is moved into the server on the next line.
  auto ready = cfg.server_ready;
  server::spawn_serve_http(runtime_->executor(), std::move(cfg));
  if (!eventually([&] { return ready->load(); })) throw std::runtime_error("the test server did not start");
  // Read only after the wait for readiness, since bound holds 0 until on_listening has run.
  port_ = bound->load();
}

DirectoryServer::~DirectoryServer() {
  if (watcher_stop_) {
    // The poller's blocking jobs resume on this runtime: let it end before the runtime goes.
    watcher_stop_->send();
    eventually([&] { return !poller_running_->load(); });
  }
  if (workers_started_) {
    // The workers finish the task in hand (its blocking job resumes on this runtime) and stop.
    state_->task_queue->running->store(false);
    // Idle workers may be waiting; waking them lets them see the cleared flag without sitting out
    // their idle time.
    state_->task_queue->task_wakeup->notify_all();
    eventually([&] { return workers_running_->load() == 0; });
  }
  runtime_->stop();
}

// Opens a new connection for each call and blocks the calling thread, using an io_context of its
// own rather than the server's runtime. A failed connect, write or read throws.
Reply DirectoryServer::request(const std::string& method, const std::string& target, const std::string& body,
                               std::optional<std::string> content_type) const {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_));
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  if (content_type) req.set(http::field::content_type, *content_type);
  // Applied after the defaults, so a header given to set_header replaces the host or content type
  // set above.
  for (const auto& [name, value] : headers_) req.set(name, value);
  req.body() = body;
  // Derives the Content-Length from the body, so it has to follow the assignment.
  req.prepare_payload();
  http::write(socket, req);

  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  Reply reply{res.result_int(), res.body(), {}};
  for (const auto& field : res) {
    std::string name(field.name_string());
    // std::tolower is undefined for negative values, which a plain char can hold, hence the cast
    // to unsigned char.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  return reply;
}

// The header goes out with all later requests until it is replaced; an empty value removes it.
// Names are matched exactly as spelled.
void DirectoryServer::set_header(const std::string& name, const std::string& value) {
  std::erase_if(headers_, [&](const auto& h) { return h.first == name; });
  if (!value.empty()) headers_.emplace_back(name, value);
}

void DirectoryServer::set_caller(const std::string& ip) {
  std::lock_guard lock(*caller_mu_);
  *caller_ = asio::ip::make_address(ip);
}

std::string DirectoryServer::mount_library() {
  // The counter gives each call its own folder, mounted1, then mounted2, so libraries do not share
  // files.
  const fs::path root = tmp_.path() / ("mounted" + std::to_string(++mounted_));
  fs::create_directories(root);
  return db::register_library(*state_->libraries, db::open_library(root, "Mounted"));
}

db::LibraryHandle DirectoryServer::library(const std::string& uuid) const {
  auto lib = db::library_context(*state_->libraries, uuid);
  if (!lib) throw std::runtime_error("no library " + uuid);
  return *lib;
}

fs::path DirectoryServer::make_folder(const std::string& relative) const {
  fs::path p = tmp_.path() / "media" / relative;
  fs::create_directories(p);
  return p;
}

// Goes through the route rather than the table, so the row, the directory's database and the
// queued scan come about as for a client. A path in extra is overwritten. Any status but 200
// throws, so tests of refusals call post instead.
std::int64_t DirectoryServer::add(const fs::path& folder, core::Json extra) {
  extra["path"] = folder.string();
  Reply r = post("/api/directories", extra.dump());
  if (r.status != 200) throw std::runtime_error("add failed: " + std::to_string(r.status) + " " + r.body);
  return r.json()["id"].get<std::int64_t>();
}

void DirectoryServer::exec(const db::LibraryContext& library, const std::string& sql) const {
  library.pool.get()->exec(sql);
}

std::int64_t DirectoryServer::query_int(const db::LibraryContext& library, const std::string& sql) const {
  return library.pool.get()->query_one<std::int64_t>(sql);
}

// Looks only in the primary library's database, whose queue also holds the scans of mounted
// libraries. Sorting by id lets tests find a task by its position.
std::vector<ScanTask> DirectoryServer::scan_tasks() const {
  auto conn = primary().pool.get();
  auto st = conn->prepare(
      "SELECT id, status, priority, payload FROM task_queue WHERE task_type = 'scan_directory' ORDER BY id");
  std::vector<ScanTask> out;
  while (st.step()) {
    out.push_back(ScanTask{st.get<std::int64_t>(0), st.get<std::string>(1), st.get<std::int64_t>(2),
                           core::Json::parse(st.get<std::string>(3))});
  }
  return out;
}

void DirectoryServer::start_workers() {
  auto& queue = *state_->task_queue;
  // Set before the loops are spawned, because each of them is handed this flag as its signal to go
  // on.
  queue.running->store(true);
  services::TaskWorkerOptions options;
  options.timings.idle_wait = std::chrono::milliseconds(100);
  options.timings.error_sleep = std::chrono::milliseconds(100);
  const std::size_t n = 2;
  auto permits = std::make_shared<core::AsyncSemaphore>(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Counted before the spawn, so the destructor cannot see zero while a worker has yet to start.
    // The completion handler counts down after a normal end and after an exception alike.
    workers_running_->fetch_add(1);
    asio::co_spawn(runtime_->executor(),
                   services::task_worker_loop(state_, i, queue.running, queue.paused, permits, queue.task_wakeup,
                                              options),
                   [count = workers_running_](std::exception_ptr) { count->fetch_sub(1); });
  }
  workers_started_ = true;
}

services::DirectoryWatcher& DirectoryServer::start_watcher(std::chrono::milliseconds parent_poll) {
  services::WatcherOptions options;
  options.settle_wait = std::chrono::milliseconds(50);
  options.stability_interval = std::chrono::milliseconds(50);
  options.unstable_wait = std::chrono::milliseconds(50);
  options.retry_delay = std::chrono::milliseconds(50);
  options.parent_poll = parent_poll;
  // The watcher and the poller share this one channel, and the destructor sends on it through
  // watcher_stop_.
  auto stop = std::make_shared<services::WatcherStopChannel>();
  auto watcher = std::make_shared<services::DirectoryWatcher>(services::DirectoryWatcher{
      state_, std::make_shared<services::WatchMap>(runtime_->executor(), std::move(options)),
      std::make_shared<services::ParentFolderMap>(), services::WatcherStopSender(stop)});
  // The reference returned below relies on the state holding this pointer, because the local one
  // ends with the method.
  state_->directory_watcher.set(watcher);
  watcher_stop_ = stop;
  // Raised before the spawn, so the destructor waits even for a poller that has not run yet; the
  // completion handler clears it.
  poller_running_ = std::make_shared<std::atomic<bool>>(true);
  asio::co_spawn(runtime_->executor(), services::parent_watcher(state_, watcher->watches, watcher->parent_dirs, stop),
                 [running = poller_running_](std::exception_ptr) { running->store(false); });
  return *watcher;
}

}  // namespace tessara::routes::directories::testing
