#pragma once
// Turning a prepared add-on folder into a running sidecar: the environment it receives, the uvicorn
// command with the CUDA libraries of its venv on the loader path, the child with its two output
// pumps, and the health wait that decides whether it came up.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/process.h"

namespace tessara::addons {

// Ordered (key, value) pairs handed to the launch.
using SidecarEnv = std::vector<std::pair<std::string, std::string>>;

// TESSARA_DATA_DIR for every sidecar; for the auto-tagger also its model, device, thresholds and
// dependency deployment (TAGGER_*), from settings.json and the deployment record in `addon_folder`.
SidecarEnv sidecar_environment(const std::filesystem::path& data_dir, std::string_view id,
                               const std::filesystem::path& addon_folder);

// The command: `<interpreter> -m uvicorn app:app --port P --host 127.0.0.1` in `addon_folder`, stdin
// from /dev/null, both outputs piped; the inherited environment plus PYTHONUNBUFFERED=1 and `env`
// (PATH taken from the last PATH pair, else left as inherited); the venv's
// lib/python3*/site-packages/nvidia/*/lib folders, sorted, in front of the inherited
// LD_LIBRARY_PATH. Problems with those folders are logged as warnings under `id`.
platform::ProcessOptions sidecar_process_options(const std::filesystem::path& interpreter,
                                                 const std::filesystem::path& addon_folder,
                                                 const std::filesystem::path& venv_dir, std::uint16_t port,
                                                 std::string_view id, const SidecarEnv& env);

// Starts the sidecar and its output pumps (detached on `executor`). Throws platform::SpawnError.
boost::asio::awaitable<platform::Child> launch_sidecar(boost::asio::any_io_executor executor,
                                                       const std::filesystem::path& interpreter,
                                                       const std::filesystem::path& addon_folder,
                                                       const std::filesystem::path& venv_dir, std::uint16_t port,
                                                       std::string id, const SidecarEnv& env);

struct HealthWait {
  std::chrono::milliseconds limit{std::chrono::seconds(30)};
  std::chrono::milliseconds pause{std::chrono::milliseconds(250)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(2)};
};

// GET http://127.0.0.1:P/health until a 2xx answer (true) or until `limit` has passed before an
// attempt (false). Does not look at the child: a dead sidecar is probed until the limit.
boost::asio::awaitable<bool> wait_for_sidecar_health(std::uint16_t port, HealthWait wait = {});

}  // namespace tessara::addons
