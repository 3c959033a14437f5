#pragma once
// One windowed instance per user: the first start listens on a local socket, a later start hands
// its command line over that socket and ends. Only a peer running as the same user is heard
// (SO_PEERCRED). A socket left behind by an instance that died is replaced.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_io.h"

namespace tessara::platform {

// The folder for this user's local sockets: $XDG_RUNTIME_DIR when set, else /tmp/tessara-<uid>
// (made 0700; it must be a folder owned by us, else an IoError).
std::filesystem::path runtime_socket_dir();

// This user's private folder for the program's run-time files: $XDG_RUNTIME_DIR/tessara, or
// /tmp/tessara-<uid> when XDG_RUNTIME_DIR is unset (made 0700; it must be a folder owned by us, else
// an IoError).
std::filesystem::path private_runtime_dir();

// $XDG_RUNTIME_DIR/tessara/instance.sock (folder 0700), or /tmp/tessara-<uid>/instance.sock when
// XDG_RUNTIME_DIR is unset (folder 0700 and owned by us, else an IoError).
std::filesystem::path instance_socket_path();

// True when a running instance took `args` (the caller then ends with status 0).
bool hand_off_to_running_instance(const std::filesystem::path& socket, const std::vector<std::string>& args);

// Listens on `socket`, replacing a stale one. Throws IoError.
UniqueFd listen_for_instances(const std::filesystem::path& socket);

// Accepts one waiting start and reads its command line; nullopt for a peer of another user, a
// broken connection or none waiting.
std::optional<std::vector<std::string>> accept_hand_off(int listen_fd);

}  // namespace tessara::platform
