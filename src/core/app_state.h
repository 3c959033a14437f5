#pragma once
// AppState: the one record every part of the running program shares (router, start-up worker,
// watcher, task workers, guardians, desktop commands, exit). Built once at start by
// build_app_state (app/), then shared by reference count until the process ends.
//
// It is a plain aggregate of handles to forward-declared types, so any layer may take it without
// including the services behind it. It has no lock of its own: each part carries its own
// synchronisation (atomics, concurrent maps, awaitable read-write locks, set-once cells).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/sync.h"

namespace tessara::db {
class LibraryRegistry;
}
namespace tessara::core {
struct EventBus;
class AsyncOnce;
}
namespace tessara::platform {
class AssetScope;
}
namespace tessara::services {
struct TaskQueue;
class TranscodeService;
class RateLimiter;
class ShareSessions;
class CastSession;
class WebDownloads;
class ModelDownloads;
class MigrationSlot;
class HandshakeNonces;
class PairingSessions;
class HttpClient;
class SvpManagerBridge;
struct DirectoryWatcher;
class DirectFiles;
class RemoteProxy;
struct SidecarAddons;
}  // namespace tessara::services
namespace tessara::addons {
class AddonManager;
}

namespace tessara::core {

struct AppState {
  // The primary library ("Local Library" in the data directory) and the mounted ones.
  std::shared_ptr<db::LibraryRegistry> libraries;
  // Signs and verifies bearer and media tokens. Never logged.
  std::string signing_secret;
  // library_events and migration_events.
  std::shared_ptr<core::EventBus> events;
  // The task queue's control record (flags, wake-up, cancel tokens).
  std::shared_ptr<services::TaskQueue> task_queue;
  std::shared_ptr<addons::AddonManager> addon_manager;
  // The add-on manager's answers as the services ask them (run state, base URL).
  std::shared_ptr<services::SidecarAddons> sidecar_addons;
  std::shared_ptr<services::TranscodeService> transcode;
  std::shared_ptr<services::RateLimiter> rate_limiter;
  std::shared_ptr<services::ShareSessions> share_sessions;
  // Awaitable read-write lock around the cast state (status "idle" at start).
  std::shared_ptr<services::CastSession> cast_session;
  std::shared_ptr<services::WebDownloads> web_downloads;
  std::shared_ptr<services::ModelDownloads> model_downloads;
  // Awaitable read-write lock around the one migration that may run.
  std::shared_ptr<services::MigrationSlot> migration;
  std::shared_ptr<services::HandshakeNonces> handshake_nonces;
  std::shared_ptr<services::PairingSessions> pairing_sessions;
  // 5 s connect time-out, no overall time-out.
  std::shared_ptr<services::HttpClient> http_client;
  std::shared_ptr<services::SvpManagerBridge> svp_bridge;
  // Set once by the start-up worker.
  core::OnceCell<std::shared_ptr<services::DirectoryWatcher>> directory_watcher;
  // Set once by setup; until then adding folders to the asset scope does nothing.
  core::OnceCell<std::shared_ptr<platform::AssetScope>> asset_scope;
  std::shared_ptr<services::DirectFiles> direct_files;
  // Awaitable read-write lock around the optional /remote upstream.
  std::shared_ptr<services::RemoteProxy> remote_proxy;

  // The exit routine's clean-up runs inside it exactly once.
  std::shared_ptr<core::AsyncOnce> shutdown_once;
  std::uint16_t port = 0;
  std::atomic<bool> family_locked{false};
  // True once the HTTP server listens.
  std::atomic<bool> server_ready{false};
};

}  // namespace tessara::core
