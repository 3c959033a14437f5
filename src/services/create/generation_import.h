#pragma once
// The end of a studio import: one blocking job that checks the downloaded output, gives it its
// content-derived name in the destination folder, writes its generation sidecar, registers it in
// the catalogue and records it in the library's creation import log ("brindle-create.sqlite" in the
// library's root, the one home of that log's schema).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "db/library.h"
#include "services/create/import_trace.h"
#include "services/create/output_part.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::services {

inline constexpr const char* kCreateImportLogName = "brindle-create.sqlite";
inline constexpr int kCreateImportLogBusyMs = 30'000;

struct GenerationImportResult {
  std::string library_id;  // the library's uuid
  std::int64_t directory_id = 0;
  std::int64_t image_id = 0;
  std::string sha256;
  std::string filename;
  std::string status;  // "imported" or "existing"
};

// The reply form, keys in declaration order.
core::OrderedJson generation_import_result_json(const GenerationImportResult& r);

struct GenerationImportInput {
  std::string session_id;
  std::string output_id;
  std::int64_t directory_id = 0;
  // The folder the destination check gave while the request ran; `part` lies in it.
  std::filesystem::path destination;
  std::optional<core::Json> provenance;
  std::string digest;  // SHA-256 of the downloaded bytes, lower-case hex
};

struct GenerationImportHooks {
  // Runs after the import log's write lock is taken (tests make two jobs meet there).
  std::function<void()> after_log_locked;
  // Receives the end of each step (the import benchmark); none: nothing is marked.
  ImportTrace* trace = nullptr;
};

// Takes over `part` (removed on every ending that did not give it its final name). Throws AppError:
// 400 "Selected library was unmounted while saving", "Destination changed while saving", the PNG
// texts of output_png.h, "Could not save generation metadata: {}", a skipped import's message;
// 500 "Database error: {}", "Connection pool error: {}", "IO error: {}", "Import returned no image
// identity"; and the errors of the destination check and of import_file unchanged. Blocking.
GenerationImportResult import_generation_output(const core::AppState& state, const db::LibraryContext& library,
                                                const GenerationImportInput& input, OutputPart part,
                                                const GenerationImportHooks& hooks = {});

}  // namespace tessara::services
