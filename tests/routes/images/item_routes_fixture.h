#pragma once
// The image routes (list, folders and the single-item ones) on the real listener at a free loopback port, over a library in a
// temporary folder, with a small blocking HTTP/1.1 client and catalogue helpers.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/json.h"
#include "core/runtime.h"
#include "db/library.h"
#include "routes/images/single.h"
#include "core/app_state.h"
#include "support/test_env.h"

namespace tessara::server {
struct ServerConfig;
}

namespace tessara::routes::images::testing {

namespace fs = std::filesystem;

struct Reply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  core::Json json() const { return core::Json::parse(body); }
  // The "detail" of an error answer.
  std::string detail() const;
};

// GET (or `method`) on a fresh connection to 127.0.0.1:port, with `body` when it is not empty.
Reply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = {});

// One file row of an item: its path, file_exists and file_status.
struct FileRow {
  std::string path;
  bool exists = true;
  std::string status = "available";
};

// A group of another API prefix served beside the image routes, over the same state.
struct ExtraGroup {
  std::string prefix;
  std::function<void(server::RouteGroup&, std::shared_ptr<core::AppState>)> add;
};

class ItemServer {
 public:
  // `configure` changes the server's configuration last, before it starts (connection options,
  // layers).
  explicit ItemServer(ItemRouteOptions options = {}, db::OpenLibraryOptions library_options = {},
                      std::vector<ExtraGroup> extra_groups = {},
                      std::function<void(server::ServerConfig&)> configure = {});
  ~ItemServer();
  ItemServer(const ItemServer&) = delete;
  ItemServer& operator=(const ItemServer&) = delete;

  Reply get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {}) const {
    return http_request(port_, "GET", target, headers);
  }
  Reply send(const std::string& method, const std::string& target, const std::string& body = {},
             const std::vector<std::pair<std::string, std::string>>& headers = {}) const {
    return http_request(port_, method, target, headers, body);
  }
  // A JSON body with its content type.
  Reply send_json(const std::string& method, const std::string& target, const core::Json& body) const {
    return send(method, target, body.dump(), {{"Content-Type", "application/json"}});
  }
  std::uint16_t port() const { return port_; }

  const fs::path& temp() const { return tmp_.path(); }
  const db::LibraryContext& library() const { return *state_->libraries->primary(); }
  const std::string& uuid() const { return library().uuid; }
  fs::path thumbnails() const { return library().root / "thumbnails"; }
  fs::path directory_db(std::int64_t directory_id) const;
  core::AppState& state() { return *state_; }

  // A catalogue entry in directory `directory_id` (its database is created when absent): an images
  // row with that hash and file name, and one image_files row per entry, in order. Returns its id.
  std::int64_t add_item(std::int64_t directory_id, const std::string& file_hash, const std::vector<FileRow>& files,
                        const std::string& filename = "a.png");
  // An item whose single available row is `path`, hashed from the file on disk.
  std::int64_t add_file(std::int64_t directory_id, const fs::path& path);
  // A watch_directories row of the primary library (id, path).
  void add_watch_row(std::int64_t directory_id, const fs::path& folder, std::int64_t favorited_count = 0);
  // One integer from library.db.
  std::int64_t query_library(const std::string& sql);
  // Runs one statement on the directory database.
  void exec_dir(std::int64_t directory_id, const std::string& sql);
  // One integer from the directory database.
  std::int64_t query_dir(std::int64_t directory_id, const std::string& sql);
  // One text (or nothing for NULL or no row) from the directory database.
  std::optional<std::string> query_dir_text(std::int64_t directory_id, const std::string& sql);
  // The address the server sees requests coming from (loopback until changed).
  void set_caller(const std::string& ip);

  // "?directory_id=..&library_id=<uuid>" (+ "&file_hash=..").
  std::string locator(std::int64_t directory_id, std::optional<std::string> file_hash = std::nullopt) const;

 private:
  tessara::testing::TempDir tmp_;
  std::shared_ptr<core::AppState> state_;
  std::unique_ptr<core::Runtime> runtime_;
  std::uint16_t port_ = 0;
  std::shared_ptr<std::mutex> caller_mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<boost::asio::ip::address>> caller_ =
      std::make_shared<std::optional<boost::asio::ip::address>>();
};

// The names of the thumbnail work files left in `folder`.
std::vector<std::string> work_files(const fs::path& folder);

}  // namespace tessara::routes::images::testing
