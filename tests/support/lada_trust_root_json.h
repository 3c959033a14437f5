/*
 * Converts a trust root to JSON and back through two functions that share one set of key names, so
 * a key renamed or added in one must change in the other too. Models and packages become objects
 * keyed by their map names.
 */
#pragma once
// A restoration trust root as a JSON file: how tests hand their test release's pinned values to a
// test program, which reads them back with the same code.
#include <string>

#include "addons/lada/lada_trust_root.h"
#include "core/json.h"

namespace tessara::testing {

inline core::Json lada_trust_root_to_json(const addons::LadaTrustRoot& r) {
  // Starts as an object because a default Json is null: a root without models then writes {}.
  core::Json models = core::Json::object();
  for (const auto& [name, m] : r.models)
    models[name] = {{"sha256", m.sha256}, {"role", m.role}, {"variant", m.variant}, {"size", m.size},
                    {"default", m.is_default}};
  core::Json packages = core::Json::object();
  for (const auto& [key, p] : r.packages) packages[key] = {{"sha256", p.sha256}, {"size", p.size}};
  // nlohmann makes a braced list an object only if every element is a pair starting with a string.
  return {{"source_url", r.source_url},
          {"download_base", r.download_base},
          {"upstream", {{"repository", r.upstream.repository}, {"revision", r.upstream.revision}}},
          {"model_repository", {{"repository", r.model_repository.repository}, {"revision", r.model_repository.revision}}},
          {"models", models},
          {"packages", packages}};
}

// Throws nlohmann's errors on a malformed file.
inline addons::LadaTrustRoot lada_trust_root_from_json(const core::Json& j) {
  addons::LadaTrustRoot r;
  r.source_url = j.at("source_url").get<std::string>();
  r.download_base = j.at("download_base").get<std::string>();
  r.upstream = {j.at("upstream").at("repository").get<std::string>(), j.at("upstream").at("revision").get<std::string>()};
  r.model_repository = {j.at("model_repository").at("repository").get<std::string>(),
                        j.at("model_repository").at("revision").get<std::string>()};
  // Filled by position, so the order must follow the struct's members; the first three are all
  // strings, and swapping them would still compile.
  for (const auto& [name, m] : j.at("models").items())
    r.models[name] = {m.at("sha256").get<std::string>(), m.at("role").get<std::string>(),
                      m.at("variant").get<std::string>(), m.at("size").get<std::uint64_t>(), m.at("default").get<bool>()};
  for (const auto& [key, p] : j.at("packages").items())
    r.packages[key] = {p.at("sha256").get<std::string>(), p.at("size").get<std::uint64_t>()};
  return r;
}

}  // namespace tessara::testing
