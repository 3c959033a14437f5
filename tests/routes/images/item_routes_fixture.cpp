/*
 * Runs the image routes on a real listener inside the test process and reaches them over loopback
 * sockets. The ItemServer constructor builds the library and shared state, starts the listener and
 * waits for it, so port_ is usable as soon as construction ends. Requests go through http_request,
 * while the catalogue helpers skip HTTP and work directly on the library and directory databases
 * behind the same state. The simulated caller address is shared between the test and the server's
 * callback, so both sides touch it under one mutex.
 */
#include "item_routes_fixture.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/events.h"
#include "db/directory_db.h"
#include "routes/images/list.h"
#include "server/listener.h"
#include "services/media/file_identity.h"
#include "services/tasks/task_queue_control.h"

namespace tessara::routes::images::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::optional<std::string> Reply::header(std::string_view name) const {
  // The first match wins, so a repeated field yields only its earliest value.
  for (const auto& [k, v] : headers)
    if (server::iequals(k, name)) return v;
  return std::nullopt;
}

std::string Reply::detail() const {
  // With exceptions off, text that is not JSON parses to a discarded value, which is no object, so
  // the raw body ends up in the placeholder. A detail that is not a string still throws in get.
  auto j = core::Json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("detail")) return "<no detail: " + body + ">";
  return j["detail"].get<std::string>();
}

Reply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  // insert adds a field instead of replacing one, so a repeated name is sent repeatedly, and a
  // Host given here would go out beside the one set above.
  for (const auto& [k, v] : headers) req.insert(k, v);
  req.body() = body;
  // Sets Content-Length from the body. An empty POST or PUT still announces a length of 0, while a
  // GET without a body gets no length field.
  if (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT") req.prepare_payload();
  http::write(socket, req);

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Lifts Beast's default body limit, which would make large media answers fail.
  parser.body_limit(boost::none);
  // A HEAD answer may announce a length without sending a body; without skip the read would wait
  // for those bytes.
  parser.skip(method == "HEAD");
  // Blocks until the whole message has arrived, with no timeout, so an endless event stream would
  // never return.
  http::read(socket, buffer, parser);
  auto& res = parser.get();
  Reply out;
  out.status = res.result_int();
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  return out;
}

ItemServer::ItemServer(ItemRouteOptions options, db::OpenLibraryOptions library_options,
                       std::vector<ExtraGroup> extra_groups,
                       std::function<void(server::ServerConfig&)> configure) {
  const fs::path root = tmp_.path() / "library";
  fs::create_directories(root);
  state_ = std::make_shared<core::AppState>();
  state_->libraries =
      std::make_shared<db::LibraryRegistry>(db::open_library(root, std::string(db::kPrimaryLibraryName), library_options));
  state_->events = std::make_shared<core::EventBus>();
  // No workers run: queued tasks stay pending for the tests to read.
  state_->task_queue = std::make_shared<services::TaskQueue>();

  runtime_ = std::make_unique<core::Runtime>(2);
  server::ServerConfig cfg;
  // Port 0 lets the system pick a free port; on_listening reports the one chosen.
  cfg.port = 0;
  cfg.server_ready = std::make_shared<std::atomic<bool>>(false);
  cfg.router.data_dir = root;
  auto state = state_;
  cfg.router.groups.push_back(server::RouteGroupSpec{
      "/api/images", [state, options](server::RouteGroup& g) {
        register_image_list_routes(g, state);
        register_image_item_routes(g, state, options);
      }});
  for (auto& extra : extra_groups) {
    cfg.router.groups.push_back(server::RouteGroupSpec{
        extra.prefix, [state, add = std::move(extra.add)](server::RouteGroup& g) { add(g, state); }});
  }
  // The callback holds the shared pointers, not this. An unset caller passes the real address
  // through; a set one replaces the address but keeps the real port.
  cfg.peer_override = [mu = caller_mu_, caller = caller_](const server::PeerAddress& real) {
    std::lock_guard lock(*mu);
    return *caller ? server::PeerAddress{**caller, real.port} : real;
  };
  auto bound = std::make_shared<std::atomic<std::uint16_t>>(0);
  cfg.on_listening = [bound](std::uint16_t p) { bound->store(p); };
  if (configure) configure(cfg);
  // Taken after configure, so a replaced flag is the one waited on, and before cfg is moved away.
  auto ready = cfg.server_ready;
  server::spawn_serve_http(runtime_->executor(), std::move(cfg));
  // The bound only turns a hang into a failure: a busy machine may take long to start listening.
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!ready->load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!ready->load()) throw std::runtime_error("the test server did not start");
  port_ = bound->load();
}

// Stops the runtime while every member still exists. Members then go in reverse order of
// declaration: runtime_, state_, and the temporary folder last.
ItemServer::~ItemServer() { runtime_->stop(); }

fs::path ItemServer::directory_db(std::int64_t directory_id) const {
  return db::directory_db_path(library().directory_dbs.directories(), directory_id);
}

std::int64_t ItemServer::add_item(std::int64_t directory_id, const std::string& file_hash,
                                  const std::vector<FileRow>& files, const std::string& filename) {
  auto pool = db::directory_db_pool(library().directory_dbs, directory_id);
  auto conn = pool.get();
  conn->execute("INSERT INTO images (filename, original_filename, file_hash) VALUES (?1, ?2, ?3)",
                file_hash.substr(0, 16) + ".png", filename, file_hash);
  // Must be read on the inserting connection and before the image_files inserts, which would
  // change it.
  const std::int64_t id = conn->last_insert_rowid();
  for (const auto& f : files)
    conn->execute("INSERT INTO image_files (image_id, original_path, file_exists, file_status) VALUES (?1, ?2, ?3, ?4)",
                  id, f.path, f.exists ? 1 : 0, f.status);
  return id;
}

std::int64_t ItemServer::add_file(std::int64_t directory_id, const fs::path& path) {
  return add_item(directory_id, services::compute_file_hash(path), {FileRow{path.string()}},
                  path.filename().string());
}

void ItemServer::add_watch_row(std::int64_t directory_id, const fs::path& folder, std::int64_t favorited_count) {
  // The caller chooses the id; use the same one with add_item so that the folder row and the
  // directory database belong together.
  library().pool.get()->execute("INSERT INTO watch_directories (id, path, favorited_count) VALUES (?1, ?2, ?3)",
                                directory_id, folder.string(), favorited_count);
}

std::int64_t ItemServer::query_library(const std::string& sql) {
  return library().pool.get()->query_one<std::int64_t>(sql);
}

void ItemServer::exec_dir(std::int64_t directory_id, const std::string& sql) {
  auto pool = db::directory_db_pool(library().directory_dbs, directory_id);
  pool.get()->exec(sql);
}

std::int64_t ItemServer::query_dir(std::int64_t directory_id, const std::string& sql) {
  auto pool = db::directory_db_pool(library().directory_dbs, directory_id);
  return pool.get()->query_one<std::int64_t>(sql);
}

std::optional<std::string> ItemServer::query_dir_text(std::int64_t directory_id, const std::string& sql) {
  auto pool = db::directory_db_pool(library().directory_dbs, directory_id);
  // Named so that the connection outlives the statement prepared on it.
  auto conn = pool.get();
  auto st = conn->prepare(sql);
  if (!st.step() || st.is_null(0)) return std::nullopt;
  return st.get<std::string>(0);
}

void ItemServer::set_caller(const std::string& ip) {
  // Text that is no IP address throws and leaves the previous caller in place.
  std::lock_guard lock(*caller_mu_);
  *caller_ = boost::asio::ip::make_address(ip);
}

std::string ItemServer::locator(std::int64_t directory_id, std::optional<std::string> file_hash) const {
  // Starts with "?", so callers append further parameters with "&". Values go in without
  // percent-encoding.
  std::string q = "?directory_id=" + std::to_string(directory_id) + "&library_id=" + uuid();
  if (file_hash) q += "&file_hash=" + *file_hash;
  return q;
}

std::vector<std::string> work_files(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // With ec, a folder that cannot be opened gives an empty list instead of an exception. The order
  // of names is unspecified.
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.find(".thumbnail-output-") != std::string::npos || name.find(".tmp") != std::string::npos)
      out.push_back(name);
  }
  return out;
}

}  // namespace tessara::routes::images::testing
