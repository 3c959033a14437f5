#pragma once
// The /api/directories routes on the real listener at a free loopback port, over a primary library
// in a temporary folder, with a blocking HTTP/1.1 client, an injectable caller address and helpers
// to look at the catalogue and the task queue.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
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
#include "server/router.h"
#include "core/app_state.h"
#include "services/watcher/directory_watcher.h"
#include "support/test_env.h"

namespace tessara::routes::directories::testing {

namespace fs = std::filesystem;

struct Reply {
  unsigned status = 0;
  std::string body;
  // The answer's header fields, names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header (name in lower case), or nullopt.
  std::optional<std::string> header(const std::string& name) const;
  core::Json json() const { return core::Json::parse(body); }
  // The "detail" of an error answer.
  std::string detail() const;
};

// One scan_directory row of the task queue.
struct ScanTask {
  std::int64_t id = 0;
  std::string status;
  std::int64_t priority = 0;
  core::Json payload;
};

// Another route group served beside /api/directories.
struct ExtraRoutes {
  std::string prefix;
  std::function<void(server::RouteGroup&, std::shared_ptr<core::AppState>)> add;
  // Puts the real access-control layer in front (state().signing_secret signs the credentials).
  bool access_control = false;
  // Further groups served beside it.
  std::vector<std::pair<std::string, std::function<void(server::RouteGroup&, std::shared_ptr<core::AppState>)>>> more =
      {};
};

class DirectoryServer {
 public:
  explicit DirectoryServer(std::optional<ExtraRoutes> extra = std::nullopt);
  ~DirectoryServer();
  DirectoryServer(const DirectoryServer&) = delete;
  DirectoryServer& operator=(const DirectoryServer&) = delete;

  // Requests on a fresh connection. A body is sent as application/json unless `content_type` says
  // otherwise (empty: no Content-Type header).
  Reply get(const std::string& target) const { return request("GET", target); }
  Reply post(const std::string& target, const std::string& body,
             std::optional<std::string> content_type = "application/json") const {
    return request("POST", target, body, std::move(content_type));
  }
  Reply patch(const std::string& target, const std::string& body) const {
    return request("PATCH", target, body, "application/json");
  }
  Reply request(const std::string& method, const std::string& target, const std::string& body = {},
                std::optional<std::string> content_type = std::nullopt) const;

  // The address the following requests appear to come from (loopback by default).
  void set_caller(const std::string& ip);
  // A header the following requests carry (an empty value: none).
  void set_header(const std::string& name, const std::string& value);

  core::AppState& state() { return *state_; }
  std::uint16_t port() const { return port_; }
  const db::LibraryContext& primary() const { return *state_->libraries->primary(); }
  const std::string& primary_uuid() const { return primary().uuid; }
  // Opens and registers a second library; returns its uuid.
  std::string mount_library();
  db::LibraryHandle library(const std::string& uuid) const;

  // A new folder under the test's temporary folder.
  fs::path make_folder(const std::string& relative) const;
  const fs::path& temp() const { return tmp_.path(); }

  // POST /api/directories with {"path": folder} plus `extra` members; returns the new id.
  std::int64_t add(const fs::path& folder, core::Json extra = core::Json::object());

  // Runs one statement on a library's library.db.
  void exec(const db::LibraryContext& library, const std::string& sql) const;
  std::int64_t query_int(const db::LibraryContext& library, const std::string& sql) const;

  std::vector<ScanTask> scan_tasks() const;

  // Starts two task workers with the registered task bodies.
  void start_workers();

  // Publishes a directory watcher in the state (with the parent-folder poller running) whose
  // waits are short; `parent_poll` is the poller's period.
  services::DirectoryWatcher& start_watcher(std::chrono::milliseconds parent_poll = std::chrono::milliseconds(100));

 private:
  tessara::testing::TempDir tmp_;
  std::shared_ptr<core::AppState> state_;
  std::unique_ptr<core::Runtime> runtime_;
  std::uint16_t port_ = 0;
  std::shared_ptr<std::mutex> caller_mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<boost::asio::ip::address> caller_ = std::make_shared<boost::asio::ip::address>();
  std::vector<std::pair<std::string, std::string>> headers_;
  int mounted_ = 0;
  bool workers_started_ = false;
  std::shared_ptr<services::WatcherStopChannel> watcher_stop_;
  std::shared_ptr<std::atomic<bool>> poller_running_;
  std::shared_ptr<std::atomic<int>> workers_running_ = std::make_shared<std::atomic<int>>(0);
};

// Waits (bounded) until `pred` holds.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(180));

}  // namespace tessara::routes::directories::testing
