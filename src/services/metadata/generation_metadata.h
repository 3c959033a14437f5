#pragma once
// The generation settings stored with an image (prompt, sampler, seed ...) and the outcome of
// one image's metadata extraction.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/json.h"

namespace tessara::services::metadata {

// Keyword → text of a PNG's text chunks (a later chunk with the same keyword wins).
using PngTextMap = std::map<std::string, std::string>;

struct GenerationMetadata {
  std::optional<std::string> prompt;
  std::optional<std::string> negative_prompt;
  std::optional<std::string> model_name;
  std::optional<std::string> sampler;
  std::optional<std::string> seed;  // decimal text
  std::optional<std::int32_t> steps;
  std::optional<double> cfg_scale;
  std::optional<std::string> source_format;  // "a1111", "comfyui", or what a sidecar states

  bool operator==(const GenerationMetadata&) const = default;
};

// The eight fields in declaration order, absent ones as null.
core::OrderedJson generation_metadata_to_json(const GenerationMetadata& m);
// Reads the record from a JSON object: unknown keys ignored, missing or null fields absent, a
// value of the wrong type an error (nullopt with `error` naming the field). Duplicate keys are
// refused by the strict parser before this point.
std::optional<GenerationMetadata> generation_metadata_from_json(const core::Json& v, std::string& error);

inline constexpr const char* kStatusSuccess = "success";
inline constexpr const char* kStatusNoMetadata = "no_metadata";
inline constexpr const char* kStatusConfigMismatch = "config_mismatch";
inline constexpr const char* kStatusError = "error";

struct MetadataExtraction {
  std::optional<GenerationMetadata> metadata;  // only with "success"
  std::string status;
  std::optional<std::string> message;  // with "config_mismatch" and "error"
};

MetadataExtraction metadata_result_success(GenerationMetadata metadata);
MetadataExtraction metadata_result_no_metadata();
MetadataExtraction metadata_result_config_mismatch(std::string message);
MetadataExtraction metadata_result_error(std::string message);

core::OrderedJson metadata_extraction_to_json(const MetadataExtraction& e);

}  // namespace tessara::services::metadata
