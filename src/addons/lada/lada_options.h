#pragma once
// What the restoration add-on takes from the program that builds the add-on manager: the values
// it trusts, the TLS trust store of its downloads, where the machine's accelerators are read, and
// whether a local release manifest may stand in for the download (test builds only).
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include "addons/lada/lada_backend.h"
#include "addons/lada/lada_trust_root.h"

namespace tessara::addons {

struct LadaHttpClient;  // addons/lada/lada_download.h, kept out of this widely included header

struct LadaOptions {
  LadaTrustRoot trust_root;
  // PEM file of the authorities to trust; nullopt: the system bundle.
  std::optional<std::filesystem::path> ca_file;
  AcceleratorRoots accelerator_roots;
  bool allow_local_manifest = false;
  // Stands in for the folder renames of an activation (test programs make one fail); empty: the real one.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> activation_rename;
};

// The shipped trust root, the system trust store, the real /proc, /sys and /dev, no local manifest.
LadaOptions production_lada_options();

// The HTTP client of one operation, with the options' trust store and the production limits.
LadaHttpClient lada_http_client(const LadaOptions& options);

}  // namespace tessara::addons
