#pragma once
// Protection of stored secrets: AES-256-GCM under a per-user key kept outside the data folder, in
// ${XDG_CONFIG_HOME:-~/.config}/tessara/credential.key (folder 0700, file 0600).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tessara::platform {

using Bytes = std::vector<std::uint8_t>;

// Throw std::system_error (an I/O error) on any failure: missing or damaged key, tampered blob.
Bytes protect_credential(const Bytes& plain);
Bytes unprotect_credential(const Bytes& blob);

// The key file used by the two calls above (tests read its permissions).
std::filesystem::path credential_key_path();

}  // namespace tessara::platform
