#pragma once
// Generation sidecar files: "<image folder>/.brindle-create/<image file name>.json", written by
// the image-creation studio and bound to the image's bytes by their SHA-256.
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "services/metadata/generation_metadata.h"

namespace tessara::services::metadata {

inline constexpr const char* kSidecarFolderName = ".brindle-create";
inline constexpr const char* kSidecarSchema = "brindle-create-output-v1";
inline constexpr std::uint64_t kSidecarSizeLimit = 33'554'432;

inline constexpr const char* kSidecarFolderIsLink = "The generation metadata folder must not be a symbolic link";
inline constexpr const char* kSidecarInvalidOrOversized = "Invalid or oversized generation metadata file";
inline constexpr const char* kSidecarInvalid = "Invalid generation metadata file";
inline constexpr const char* kSidecarMismatch = "Generation metadata does not match this image";

struct GenerationSidecar {
  std::string schema;
  std::string image_sha256;
  GenerationMetadata generation;
  std::optional<core::Json> workflow;
  std::optional<core::Json> execution_prompt;
  std::optional<core::Json> execution;
  PngTextMap png_text;
};

// The seven fields in their written order (absent optional ones as null).
core::OrderedJson generation_sidecar_to_json(const GenerationSidecar& s);

struct SidecarRead {
  std::optional<GenerationSidecar> sidecar;  // present only when valid and matching the image
  std::optional<std::string> error;          // set when a sidecar exists but cannot be used
};

// Absent (neither set) when there is no sidecar; the folder and the file are checked without
// following links and opened only when they are what the checks saw.
SidecarRead read_generation_sidecar(const std::filesystem::path& image);

// SHA-256 of a file's bytes as 64 lower-case hex digits. Throws platform::IoError.
std::string file_sha256_hex(const std::filesystem::path& path);
// The same for the file behind an open descriptor, read from its start (its offset moves).
std::string file_sha256_hex(int fd);

}  // namespace tessara::services::metadata
