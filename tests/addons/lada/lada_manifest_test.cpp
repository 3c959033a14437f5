/*
 * Checks how a release manifest is read and validated, along with the helpers for digests, driver
 * lists and HTTPS addresses. Most cases take JSON that agrees with a test trust root, change it,
 * and send the dumped text through check, which parses first and validates only what could be
 * parsed. A "read: " prefix separates a text that could not be read from one that broke a rule.
 * Some changes break several rules at once, so the expected messages also fix the order in which
 * the rules run.
 */
#include <algorithm>
#include <stdexcept>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "addons/lada/lada_fixtures.h"
#include "addons/lada/lada_download.h"
#include "addons/lada/lada_manifest.h"

namespace tessara::addons {
namespace {

using core::Json;
using tessara::testing::lada_digest;
using tessara::testing::lada_manifest_json;
using tessara::testing::test_lada_trust_root;

// The outcome of reading and validating a text: "ok", the read error, or the rule's message.
std::string check(const std::string& text, const LadaTrustRoot& root) {
  auto parsed = parse_lada_release_manifest(text);
  // Validation needs a parsed manifest, so a read error ends the check here.
  if (auto* e = std::get_if<LadaReadError>(&parsed)) return "read: " + e->text;
  auto failure = validate_lada_release_manifest(std::get<LadaReleaseManifest>(parsed), root);
  // A set value is the message of the broken rule; an empty one means the manifest was accepted.
  return failure ? *failure : "ok";
}

// Returns a reference into the document, so assigning through it changes the caller's manifest.
// The reference must not be kept once the models array is resized.
Json& model(Json& m, const std::string& name) {
  for (auto& entry : m["models"])
    if (entry["name"] == name) return entry;
  // An unknown name throws, so a misspelt model in a test cannot pass as a change that had no
  // effect.
  throw std::runtime_error("no model " + name);
}

constexpr const char* kFast = "lada_mosaic_detection_model_v4_fast.pt";
constexpr const char* kV2 = "lada_mosaic_detection_model_v2.pt";

TEST(LadaManifest, ValidationRulesOneMutationEach) {
  const LadaTrustRoot root = test_lada_trust_root();
  const std::string base = root.download_base;
  // Rows are independent, and want holds either the full result or only its beginning; the loop
  // below tells which.
  struct Case {
    const char* what;
    std::function<void(Json&)> mutate;
    std::string want;
  };
  const std::string model_set = "The LADA release manifest has an unexpected model set";
  const std::string unsafe = "The LADA release manifest contains an unsafe or duplicate model name";
  const std::string backend = "The LADA release manifest has incompatible backend metadata";
  const std::string topology = "The LADA release manifest has an unexpected package topology";
  // Several rows fix an order of checks. Five models include a repeated name, yet the count is
  // reported first. A size one byte over 20 GiB (21474836480) is called invalid before it is
  // compared with the pin. The installed size has its own limit of 30 GiB (32212254720), which is
  // itself accepted.
  const Case cases[] = {
      {"as trusted", [](Json&) {}, "ok"},
      {"models reordered", [](Json& m) { std::reverse(m["models"].begin(), m["models"].end()); }, "ok"},
      {"unknown keys anywhere",
       [](Json& m) {
         // One extra key is put at each kind of level: the top, a nested object, a list entry, a
         // package and a backend. None of them may cause a refusal.
         m["extra"] = 1;
         m["upstream"]["mirror"] = "x";
         m["models"][0]["note"] = {1, 2};
         m["packages"]["model_bundle"]["signature"] = "s";
         m["backend_compatibility"]["cuda"]["arch"] = "sm_90";
       },
       "ok"},
      {"three models", [](Json& m) { m["models"].erase(m["models"].size() - 1); }, model_set},
      {"five models", [](Json& m) { m["models"].push_back(m["models"][0]); }, model_set},
      {"folder part", [](Json& m) { model(m, kV2)["name"] = std::string("sub/") + kV2; }, unsafe},
      {"dot dot", [](Json& m) { model(m, kV2)["name"] = ".."; }, unsafe},
      {"empty name", [](Json& m) { model(m, kV2)["name"] = ""; }, unsafe},
      {"name twice", [](Json& m) { m["models"][1] = m["models"][0]; }, unsafe},
      {"unknown model", [](Json& m) { model(m, kV2)["name"] = "other.pt"; }, "Unexpected LADA model: other.pt"},
      {"model digest upper case",
       [](Json& m) { model(m, kV2)["sha256"] = lada_digest('A'); }, std::string("LADA model identity mismatch: ") + kV2},
      {"model size off", [](Json& m) { model(m, kV2)["size"] = 1001; },
       std::string("LADA model identity mismatch: ") + kV2},
      {"default left out on the default detection model", [](Json& m) { model(m, kFast).erase("default"); },
       std::string("LADA model identity mismatch: ") + kFast},
      {"model source elsewhere", [](Json& m) { model(m, kV2)["source_url"] = "https://elsewhere.test/x"; },
       std::string("LADA model identity mismatch: ") + kV2},
      {"cu128 with 560",
       [](Json& m) { m["backend_compatibility"]["cuda"]["minimum_driver_major"] = 560; }, backend},
      {"cu126 with 570", [](Json& m) { m["backend_compatibility"]["cuda"]["variant"] = "cu126"; }, backend},
      {"cu126 with 560",
       [](Json& m) {
         // Variant and minimum driver are judged as a pair: cu126 goes with 560 and cu128 with
         // 570. The two rows above change one half each and are refused, so both are changed here.
         m["backend_compatibility"]["cuda"]["variant"] = "cu126";
         m["backend_compatibility"]["cuda"]["minimum_driver_major"] = 560;
       },
       "ok"},
      {"drivers reversed", [](Json& m) { m["backend_compatibility"]["xpu"]["kernel_drivers"] = {"xe", "i915"}; },
       backend},
      {"i915 alone", [](Json& m) { m["backend_compatibility"]["xpu"]["kernel_drivers"] = {"i915"}; }, backend},
      {"a third name",
       [](Json& m) { m["backend_compatibility"]["xpu"]["kernel_drivers"] = {"i915", "xe", "nouveau"}; }, backend},
      {"render node not required",
       [](Json& m) { m["backend_compatibility"]["xpu"]["requires_render_node"] = false; }, backend},
      {"fifth package, wrong addresses too",
       [&](Json& m) {
         // Copies a valid entry, so the key itself is what makes the package set wrong.
         m["packages"]["extra"] = m["packages"]["model_bundle"];
         // This address would fail on its own, but the topology message is expected, so the set of
         // keys is checked before the addresses.
         m["packages"]["linux_x86_64_common"]["url"] = "http://plain.test/x";
       },
       topology},
      {"missing package", [](Json& m) { m["packages"].erase("linux_x86_64_xpu"); }, topology},
      {"size 0", [](Json& m) { m["packages"]["model_bundle"]["size"] = 0; }, "model_bundle has an invalid download size"},
      {"size over 20 GiB", [](Json& m) { m["packages"]["model_bundle"]["size"] = 21474836481ull; },
       "model_bundle has an invalid download size"},
      {"installed_size null", [](Json& m) { m["packages"]["model_bundle"]["installed_size"] = nullptr; },
       "model_bundle is missing its installed size"},
      {"installed_size absent", [](Json& m) { m["packages"]["model_bundle"].erase("installed_size"); },
       "model_bundle is missing its installed size"},
      {"installed_size 30 GiB", [](Json& m) { m["packages"]["model_bundle"]["installed_size"] = 32212254720ull; },
       "ok"},
      {"installed_size over 30 GiB",
       [](Json& m) { m["packages"]["model_bundle"]["installed_size"] = 32212254721ull; },
       "model_bundle has an invalid installed size"},
      {"installed_size null on the source", [](Json& m) { m["corresponding_source"]["installed_size"] = nullptr; },
       "ok"},
      {"two wrong package URLs: first key reported",
       [&](Json& m) {
         // Both addresses use HTTPS and the trusted base, so only the comparison with the exact
         // archive address can refuse them. The report follows key order, linux_x86_64_xpu before
         // model_bundle, and not the order of these two lines.
         m["packages"]["model_bundle"]["url"] = base + "/other.tar.zst";
         m["packages"]["linux_x86_64_xpu"]["url"] = base + "/other.tar.zst";
       },
       "linux_x86_64_xpu has an unexpected package URL"},
      {"package over http", [&](Json& m) { m["packages"]["model_bundle"]["url"] = "http://downloads.test/x"; },
       "model_bundle package URL must use HTTPS"},
      {"package URL unparsable", [&](Json& m) { m["packages"]["model_bundle"]["url"] = "not a url"; },
       "Invalid model_bundle package URL: "},
      {"package digest upper case", [](Json& m) { m["packages"]["linux_x86_64_cuda"]["sha256"] = lada_digest('F'); },
       "ok"},
      {"package digest short", [](Json& m) { m["packages"]["linux_x86_64_cuda"]["sha256"] = "ff"; },
       "linux_x86_64_cuda has an invalid SHA-256 digest"},
      {"package digest off the pin", [](Json& m) { m["packages"]["linux_x86_64_cuda"]["sha256"] = lada_digest('1'); },
       "linux_x86_64_cuda does not match Tessara's trusted release"},
      {"package size off the pin", [](Json& m) { m["packages"]["linux_x86_64_cuda"]["size"] = 6001; },
       "linux_x86_64_cuda does not match Tessara's trusted release"},
      {"source URL elsewhere", [&](Json& m) { m["corresponding_source"]["url"] = base + "/src.tar.zst"; },
       "The LADA corresponding source has an unexpected URL"},
      {"source over http", [&](Json& m) { m["corresponding_source"]["url"] = "http://downloads.test/source.tar.zst"; },
       "corresponding source URL must use HTTPS"},
      {"source digest", [](Json& m) { m["corresponding_source"]["sha256"] = "g"; },
       "corresponding_source has an invalid SHA-256 digest"},
      {"source size 0", [](Json& m) { m["corresponding_source"]["size"] = 0; },
       "The LADA corresponding source has an invalid download size"},
      {"version", [](Json& m) { m["version"] = "0.1.1"; },
       "The LADA release manifest does not match Tessara's trusted release identity"},
      {"upstream revision", [](Json& m) { m["upstream"]["revision"] = std::string(40, '3'); },
       "The LADA release manifest does not match Tessara's trusted release identity"},
      {"model repository licence", [](Json& m) { m["model_repository"]["license"] = "MIT"; },
       "The LADA release manifest does not match Tessara's trusted release identity"},
      {"missing field", [](Json& m) { m["backend_compatibility"]["xpu"].erase("kernel_drivers"); },
       "read: missing field `kernel_drivers`"},
      {"size 1.0", [](Json& m) { m["packages"]["model_bundle"]["size"] = 1.0; }, "read: "},
      {"negative size", [](Json& m) { m["packages"]["model_bundle"]["size"] = -1; }, "read: "},
      {"u32 overflow", [](Json& m) { m["schema_version"] = 4294967296ull; }, "read: "},
      {"backend name", [](Json& m) { m["backend_compatibility"]["cuda"]["package"] = 5; }, "read: "},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so changes do not add up.
    Json m = lada_manifest_json(root);
    c.mutate(m);
    // Goes through text, not the Json value, so that number forms such as 1.0 and -1 reach the
    // reader as they would from a real manifest.
    const std::string got = check(m.dump(), root);
    // A want that ends in a space is a prefix whose remaining text comes from a parser and is not
    // fixed here; "Invalid model_bundle package URL: " is one. Other wants must match in full. An
    // empty want would make back() undefined, so "ok" stands for success.
    if (c.want == "read: " || c.want.back() == ' ')
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.what << ": " << got;
    else
      EXPECT_EQ(got, c.want) << c.what;
  }

  // Largest download size passes once the pin says so.
  LadaTrustRoot big = root;
  // Changes the copy only; the shared root keeps its pin of 8000.
  big.packages["model_bundle"].size = 21474836480ull;
  Json m = lada_manifest_json(big);
  m["packages"]["model_bundle"]["size"] = 21474836480ull;
  // The fixture made this three times the download, 60 GiB, which is over the limit. It is set to
  // the largest accepted value so that the download size alone is on trial.
  m["packages"]["model_bundle"]["installed_size"] = 32212254720ull;
  EXPECT_EQ(check(m.dump(), big), "ok");
}

// Duplicates are put in by editing the text, because a Json object keeps one value per key and
// could not express them.
TEST(LadaManifest, RepeatedKeys) {
  const LadaTrustRoot root = test_lada_trust_root();
  const std::string text = lada_manifest_json(root).dump();
  // Replaces the first match only. The search strings have no spaces after the colons because
  // dump() without an indent writes none.
  auto with = [&](const std::string& find, const std::string& replace) {
    std::string out = text;
    auto at = out.find(find);
    // An ASSERT cannot be used in a lambda that returns a value. If the text is not found, the
    // replace below throws, so the case still cannot pass.
    EXPECT_NE(at, std::string::npos) << find;
    out.replace(at, find.size(), replace);
    return out;
  };
  EXPECT_EQ(check(with("\"version\":\"0.1.0\"", "\"version\":\"0.1.0\",\"version\":\"0.1.0\""), root),
            "read: duplicate field `version`");
  // Keys are dumped in byte order, so the first match lies in model_repository. The rule therefore
  // reaches into nested objects.
  EXPECT_EQ(check(with("\"revision\":", "\"revision\":\"x\",\"revision\":"), root),
            "read: duplicate field `revision`");
  // In `packages` the last value wins: a bad first copy is forgotten, a bad last one is not.
  const std::string good_bundle = lada_manifest_json(root)["packages"]["model_bundle"].dump();
  // The inserted first copy has a bad address, a bad digest and no installed size, but the genuine
  // entry follows and replaces it before validation.
  EXPECT_EQ(check(with("\"model_bundle\":", "\"model_bundle\":{\"url\":\"x\",\"sha256\":\"y\",\"size\":1},\"model_bundle\":"),
                  root),
            "ok");
  // Both copies are identical, as they are in the repeated version above, yet here the text is
  // accepted: repetition is refused for fixed fields but not for package keys.
  EXPECT_EQ(check(with("\"packages\":{", "\"packages\":{\"model_bundle\":" + good_bundle + ","), root), "ok");
  // Other text after the document is a read error, while trailing white space is allowed.
  EXPECT_EQ(check(text + " x", root).rfind("read: ", 0), 0u);
  EXPECT_EQ(check(text + " \n\t", root), "ok");
}

TEST(LadaManifest, HelpersAndTrustedTable) {
  // This check covers form only and takes either letter case. Comparing with a pin is a separate
  // step: the table above accepts an upper-case package digest but refuses an upper-case model
  // digest.
  EXPECT_EQ(validate_sha256_text(lada_digest('A'), "k"), std::nullopt);
  EXPECT_EQ(validate_sha256_text(std::string(63, 'a'), "k"), "k has an invalid SHA-256 digest");
  // The length is right at 64, so the refusal comes from g not being a hex digit.
  EXPECT_EQ(validate_sha256_text(std::string(63, 'a') + "g", "k"), "k has an invalid SHA-256 digest");
  EXPECT_TRUE(xpu_kernel_drivers_match({"i915", "xe"}));
  // The order of the names counts, not just which names are present.
  EXPECT_FALSE(xpu_kernel_drivers_match({"xe", "i915"}));

  // The shipped trust root names the four models, roles, variants and defaults, and nothing more yet.
  const auto& shipped = production_lada_trust_root();
  // While this flag is set the loader refuses to install, so this expectation has to change
  // together with the flag.
  EXPECT_TRUE(shipped.placeholder);
  const auto& models = trusted_lada_models(shipped);
  // Asserted before the lookups; at() throws on a missing name instead of returning an empty
  // entry.
  ASSERT_EQ(models.size(), 4u);
  EXPECT_EQ(models.at("lada_mosaic_detection_model_v4_fast.pt").variant, "v4-fast");
  EXPECT_TRUE(models.at("lada_mosaic_detection_model_v4_fast.pt").is_default);
  EXPECT_EQ(models.at("lada_mosaic_restoration_model_generic_v1.2.pth").role, "restoration");
  EXPECT_TRUE(models.at("lada_mosaic_restoration_model_generic_v1.2.pth").is_default);
  EXPECT_FALSE(models.at("lada_mosaic_detection_model_v2.pt").is_default);
}

// Two kinds of refusal are kept apart. Text without a scheme, or empty text, is invalid as a URL;
// text that parses but has another scheme or no host is told to use HTTPS.
TEST(LadaManifest, HttpsUrls) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: accepted
  };
  // The scheme is compared exactly, so upper-case HTTPS is refused even though URL schemes
  // normally ignore case. The last two rows of the four refused for HTTPS have the right scheme
  // but no host.
  const Case cases[] = {
      {"https://downloads.test/a.tar.zst", nullptr},
      {"http://downloads.test/a", "artifact URL must use HTTPS"},
      {"HTTPS://downloads.test/a", "artifact URL must use HTTPS"},
      {"https:///no-host", "artifact URL must use HTTPS"},
      {"https:no-authority", "artifact URL must use HTTPS"},
      {"downloads.test/a", "Invalid artifact URL: "},
      {"", "Invalid artifact URL: "},
  };
  for (const auto& c : cases) {
    // The second argument is the label that opens or sits inside the message, here "artifact".
    auto r = parse_https_url(c.text, "artifact");
    if (!c.want) {
      EXPECT_TRUE(std::holds_alternative<boost::urls::url>(r)) << c.text;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.text;
      // Only the start is compared, since the reason after "Invalid artifact URL: " is left open.
      EXPECT_EQ(std::get<std::string>(r).rfind(c.want, 0), 0u) << c.text << ": " << std::get<std::string>(r);
    }
  }
}

}  // namespace
}  // namespace tessara::addons
