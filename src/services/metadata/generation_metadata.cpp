/*
 * Converts one image's generation settings to JSON and back, and builds the results an extraction
 * can end with. Writing puts null for an absent field and reading takes null as absent, so absent
 * fields survive a round trip. Reading fills a fresh struct and gives it up at the first bad
 * value, so a caller never receives a half-read record.
 */
#include "services/metadata/generation_metadata.h"

#include <limits>

namespace tessara::services::metadata {
namespace {

template <class T>
core::OrderedJson or_null(const std::optional<T>& v) {
  return v ? core::OrderedJson(*v) : core::OrderedJson(nullptr);
}

// Returns false only for a value that is present, not null and not a string. A missing or null key
// returns true and leaves `out` untouched, so true does not mean that a value was read.
bool read_text(const core::Json& obj, const char* key, std::optional<std::string>& out, std::string& error) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) {
    error = std::string("invalid type for field `") + key + "`, expected a string";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

}  // namespace

core::OrderedJson generation_metadata_to_json(const GenerationMetadata& m) {
  core::OrderedJson j = core::OrderedJson::object();
  j["prompt"] = or_null(m.prompt);
  j["negative_prompt"] = or_null(m.negative_prompt);
  j["model_name"] = or_null(m.model_name);
  j["sampler"] = or_null(m.sampler);
  j["seed"] = or_null(m.seed);
  j["steps"] = or_null(m.steps);
  j["cfg_scale"] = or_null(m.cfg_scale);
  j["source_format"] = or_null(m.source_format);
  return j;
}

std::optional<GenerationMetadata> generation_metadata_from_json(const core::Json& v, std::string& error) {
  if (!v.is_object()) {
    error = "invalid type: expected struct GenerationMetadata";
    return std::nullopt;
  }
  GenerationMetadata m;
  // The chain stops at the first failure, so `error` names the first bad field in this order,
  // whatever the order in the JSON.
  if (!read_text(v, "prompt", m.prompt, error) || !read_text(v, "negative_prompt", m.negative_prompt, error) ||
      !read_text(v, "model_name", m.model_name, error) || !read_text(v, "sampler", m.sampler, error) ||
      !read_text(v, "seed", m.seed, error) || !read_text(v, "source_format", m.source_format, error))
    return std::nullopt;
  if (auto it = v.find("steps"); it != v.end() && !it->is_null()) {
    bool ok = false;
    // Unsigned values are tested first because is_number_integer() is true for them as well: read
    // as int64, 18446744073709551615 would become -1 and pass the range check. A float such as
    // 20.0 enters neither branch, leaves `ok` false and is refused.
    if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      ok = u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
      if (ok) m.steps = static_cast<std::int32_t>(u);
    } else if (it->is_number_integer()) {
      auto i = it->get<std::int64_t>();
      ok = i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max();
      if (ok) m.steps = static_cast<std::int32_t>(i);
    }
    if (!ok) {
      error = "invalid value for field `steps`, expected i32";
      return std::nullopt;
    }
  }
  if (auto it = v.find("cfg_scale"); it != v.end() && !it->is_null()) {
    // Integers count as numbers here, so a JSON 7 is stored as 7.0.
    if (!it->is_number()) {
      error = "invalid type for field `cfg_scale`, expected f64";
      return std::nullopt;
    }
    m.cfg_scale = it->get<double>();
  }
  return m;
}

MetadataExtraction metadata_result_success(GenerationMetadata metadata) {
  return {std::move(metadata), kStatusSuccess, std::nullopt};
}
MetadataExtraction metadata_result_no_metadata() { return {std::nullopt, kStatusNoMetadata, std::nullopt}; }
MetadataExtraction metadata_result_config_mismatch(std::string message) {
  return {std::nullopt, kStatusConfigMismatch, std::move(message)};
}
MetadataExtraction metadata_result_error(std::string message) { return {std::nullopt, kStatusError, std::move(message)}; }

core::OrderedJson metadata_extraction_to_json(const MetadataExtraction& e) {
  core::OrderedJson j = core::OrderedJson::object();
  j["metadata"] = e.metadata ? generation_metadata_to_json(*e.metadata) : core::OrderedJson(nullptr);
  j["status"] = e.status;
  j["message"] = or_null(e.message);
  return j;
}

}  // namespace tessara::services::metadata
