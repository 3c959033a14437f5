#pragma once
// What the watcher does with one report of a directory's file-system watch: it reads the
// directory's media flags, picks the per-path tasks and starts them on the async runtime. No file
// work beyond a metadata read happens on the watch's thread.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "db/library.h"
#include "platform/file_watch.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::services {

struct WatcherOptions;

// Fixed when the watch is created.
struct WatchContext {
  boost::asio::any_io_executor executor;
  std::weak_ptr<core::AppState> state;
  db::LibraryHandle library;
  std::int64_t directory_id = 0;
  std::string path;
  bool recursive = true;
  std::shared_ptr<const WatcherOptions> options;
};

// The watch callback. Runs on the watch's own delivery thread.
void watch_event_handler(const WatchContext& context, const platform::WatchReport& report);

}  // namespace tessara::services
