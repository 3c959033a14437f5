#pragma once
// The creation add-on's stand-in backend as a local backend folder for the real program's tests.
#include <chrono>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "platform/process.h"
#include "support/test_env.h"

namespace tessara::testing {

inline const std::filesystem::path kCreateAddonDir = std::filesystem::path(TESSARA_SIDECARS_DIR) / "brindle-create";

// Writes a stand-in backend folder at `folder` offering every node and model the add-on's installer
// expects; `config` adds to its settings (e.g. "auto_run_delay").
inline platform::ProcessResult make_create_standin(const std::filesystem::path& folder,
                                                   const std::filesystem::path& scratch,
                                                   const core::Json& config = core::Json::object()) {
  static constexpr const char* kScript = R"(
import json, sys
support, addon, folder, scratch, extra = sys.argv[1:6]
sys.path[:0] = [support, addon]
from installer import Installer
import fake_studio_backend
expected = Installer(scratch).expected_capabilities()
models = {}
for model in expected["required_models"]:
    models.setdefault(model["folder"], []).append(model["filename"])
fake_studio_backend.make_standin(folder, nodes=list(expected["required_nodes"]) + ["SaveImage"], models=models,
                                 **json.loads(extra))
)";
  const std::filesystem::path support = std::filesystem::path(TESSARA_SIDECARS_DIR).parent_path() / "tests" / "support";
  platform::ProcessOptions options;
  options.argv = {"/usr/bin/python3", "-c", kScript,          support.string(), kCreateAddonDir.string(),
                  folder.string(),    scratch.string(), config.dump()};
  options.timeout = std::chrono::minutes(2);
  return platform::run_process(options);
}

}  // namespace tessara::testing
