#pragma once
// Opening watched folders to the web view's asset scheme, so the desktop window can show their
// files straight from disk.
#include <filesystem>

namespace tessara::core {
struct AppState;
}

namespace tessara::services {

// Allows `dir` and everything below it. Does nothing (and logs nothing) until setup has recorded
// the scope; a refused path is logged as a warning. Never fails; safe from any thread.
void allow_asset_directory(core::AppState& state, const std::filesystem::path& dir);

// Once at start, blocking: every folder of every library's watch_directories table, enabled or
// not, primary library first. A library whose database cannot be reached is skipped; writes no
// log line of its own.
void allow_watched_folders(core::AppState& state);

}  // namespace tessara::services
