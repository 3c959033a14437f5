#pragma once
// The graph the desktop frame-interpolation Manager last handed to the program, as the session
// relay needs it. The relay reads it through a source the program wires to the Manager bridge's
// snapshot store; without one there is no trusted graph and opening a session is refused.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tessara::routes::settings {

struct SvpGraphSnapshot {
  std::string kind = "manager_snapshot";
  std::uint64_t revision = 0;
  std::string snapshot_path;    // absolute, inside the bridge's private snapshot folder
  std::string snapshot_sha256;  // 64 lower-case hexadecimal digits
};

// A copy of the current snapshot, taken under the store's lock, or none.
using SvpSnapshotSource = std::function<std::optional<SvpGraphSnapshot>()>;

inline std::optional<SvpGraphSnapshot> no_svp_snapshot() { return std::nullopt; }

}  // namespace tessara::routes::settings
