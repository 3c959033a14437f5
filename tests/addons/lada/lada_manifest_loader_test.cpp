#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <functional>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "addons/lada/lada_fixtures.h"
#include "addons/lada/lada_manifest_loader.h"
#include "core/run_coroutine.h"
#include "support/fake_http_server.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/test_env.h"

namespace tessara::addons {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessara::testing::HttpsReply;
using tessara::testing::HttpsServer;
using tessara::testing::lada_manifest_json;
using tessara::testing::run_coroutine;
using tessara::testing::ScopedEnv;
using tessara::testing::TempDir;
using tessara::testing::test_lada_trust_root;
using tessara::testing::write_file;

constexpr const char* kPath = "/lada/0.1.0/release-manifest.json";

// The trusted manifest padded with white space to `size` bytes (valid JSON up to any length).
std::string manifest_text(const LadaTrustRoot& root, std::size_t size) {
  std::string text = lada_manifest_json(root).dump();
  if (text.size() < size) text.append(size - text.size(), ' ');
  return text;
}

HttpsReply answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpsReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// A release host on loopback HTTPS whose answer for the manifest the test decides.
struct ManifestReleaseHost {
  std::function<HttpsReply()> reply;
  HttpsServer server{[this](const std::string& path) {
    if (path != kPath) return answer(404, "");
    return reply();
  }};
  LadaTrustRoot root = test_lada_trust_root(server.url("/lada/0.1.0"));
  LadaHttpClient client;
  std::atomic<bool> cancel{false};

  ManifestReleaseHost() { client.ca_file = server.ca_file(); }

  // The loaded source kind, or the failure text.
  std::string load(bool allow_local = true) {
    auto r = run_coroutine(load_lada_release_manifest(client, cancel, root, allow_local));
    if (auto* failure = std::get_if<std::string>(&r)) return *failure;
    return std::get<LoadedLadaManifest>(r).source.kind == LadaManifestSource::Kind::Local ? "local" : "remote";
  }
};

TEST(LadaManifestLoader, DownloadSizeCaps) {
  ScopedEnv unset(kLadaManifestVariable, std::nullopt);
  ManifestReleaseHost host;
  host.reply = [&] { return answer(200, manifest_text(host.root, kLadaManifestLimit)); };
  EXPECT_EQ(host.load(), "remote");

  host.reply = [&] { return answer(200, manifest_text(host.root, kLadaManifestLimit + 1)); };
  EXPECT_EQ(host.load(), "LADA release manifest exceeded its maximum size");

  // Refused from the declared length alone: the body never comes, so waiting for it would stall.
  host.reply = [&] {
    HttpsReply r = answer(200, manifest_text(host.root, kLadaManifestLimit + 1));
    r.stall_after = 0;
    return r;
  };
  EXPECT_EQ(host.load(), "LADA release manifest exceeded its maximum size");

  host.reply = [&] {
    HttpsReply r = answer(200, manifest_text(host.root, kLadaManifestLimit + 1));
    r.declare_length = false;
    return r;
  };
  EXPECT_EQ(host.load(), "LADA release manifest exceeded its maximum size");

  host.reply = [&] {
    HttpsReply r = answer(200, manifest_text(host.root, kLadaManifestLimit));
    r.declare_length = false;
    return r;
  };
  EXPECT_EQ(host.load(), "remote");
}

TEST(LadaManifestLoader, DownloadFailures) {
  ScopedEnv unset(kLadaManifestVariable, std::nullopt);
  ManifestReleaseHost host;
  tessara::testing::FakeHttpServer plain([&](const tessara::testing::FakeRequest&) {
    return tessara::testing::FakeResponse{200, manifest_text(host.root, 0)};
  });
  host.reply = [&] { return answer(302, "", {{"Location", plain.base_url() + kPath}}); };
  EXPECT_EQ(host.load(), "LADA release manifest download redirected away from HTTPS");
  EXPECT_EQ(plain.requests().size(), 1u);

  host.reply = [] { return answer(404, "missing"); };
  EXPECT_EQ(host.load(), "Failed to download LADA release manifest: HTTP status 404 Not Found");

  host.reply = [&] { return answer(200, manifest_text(host.root, 0) + "x"); };
  EXPECT_EQ(host.load().rfind("Failed to parse LADA release manifest: ", 0), 0u);

  // A manifest that differs from the trust root fails like any other.
  host.reply = [&] {
    auto j = lada_manifest_json(host.root);
    j["version"] = "0.2.0";
    return answer(200, j.dump());
  };
  EXPECT_EQ(host.load(), "The LADA release manifest does not match Tessara's trusted release identity");

  // A body that stops coming ends after the low-speed window.
  host.client.low_speed_time = 2s;
  host.reply = [&] {
    HttpsReply r = answer(200, manifest_text(host.root, 4096));
    r.stall_after = 100;
    return r;
  };
  const std::string stalled = host.load();
  EXPECT_EQ(stalled.rfind("Failed to read LADA release manifest: ", 0), 0u) << stalled;

  // An untrusted certificate is a download failure.
  host.client.ca_file.reset();
  host.reply = [&] { return answer(200, manifest_text(host.root, 0)); };
  EXPECT_EQ(host.load().rfind("Failed to download LADA release manifest: ", 0), 0u);
}

TEST(LadaManifestLoader, CancelWhileTheServerIsSilent) {
  ScopedEnv unset(kLadaManifestVariable, std::nullopt);
  ManifestReleaseHost host;
  host.reply = [] {
    HttpsReply r;
    r.silent = true;
    return r;
  };
  // Cancel once the request is in; the loader must notice without any answer arriving.
  std::thread canceller([&] {
    for (int i = 0; i < 60'000 && host.server.hits(kPath) == 0; ++i) std::this_thread::sleep_for(5ms);
    host.cancel = true;
  });
  const std::string result = host.load();
  canceller.join();
  EXPECT_EQ(result, "LADA installation was cancelled");
}

TEST(LadaManifestLoader, LocalManifest) {
  TempDir tmp;
  ManifestReleaseHost host;
  host.reply = [&] { return answer(200, manifest_text(host.root, 0)); };
  const fs::path exact = tmp / "exact.json";
  write_file(exact, manifest_text(host.root, kLadaManifestLimit));
  const fs::path over = tmp / "over.json";
  write_file(over, manifest_text(host.root, kLadaManifestLimit + 1));
  const std::string relative = fs::relative(exact, fs::current_path()).string();
  ASSERT_TRUE(fs::exists(relative));

  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {exact.string(), "local"},
      {over.string(), "Local LADA release manifest exceeded its maximum size"},
      {relative, "TESSARA_LADA_RELEASE_MANIFEST must be an absolute path"},
      {"", "TESSARA_LADA_RELEASE_MANIFEST must be an absolute path"},
      {(tmp / "missing.json").string(),
       "Failed to inspect local LADA release manifest: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    ScopedEnv set(kLadaManifestVariable, c.value);
    EXPECT_EQ(host.load(), c.want) << c.value;
  }
  EXPECT_EQ(host.server.hits(kPath), 0u);  // a set variable never falls back to the download

  {
    // A manifest from a file is held to the package addresses like a downloaded one.
    auto j = lada_manifest_json(host.root);
    j["packages"]["model_bundle"]["url"] = "https://elsewhere.test/models.tar.zst";
    write_file(tmp / "moved.json", j.dump());
    ScopedEnv set(kLadaManifestVariable, (tmp / "moved.json").string());
    EXPECT_EQ(host.load(), "model_bundle has an unexpected package URL");
  }

  // Programs not built for tests ignore the variable and download.
  ScopedEnv set(kLadaManifestVariable, (tmp / "missing.json").string());
  EXPECT_EQ(host.load(/*allow_local=*/false), "remote");
  EXPECT_EQ(host.server.hits(kPath), 1u);

  // The shipped placeholder refuses before any file or request.
  host.root.placeholder = true;
  EXPECT_EQ(host.load(), "LADA installation is not available in this build");
  EXPECT_EQ(host.server.hits(kPath), 1u);
}

}  // namespace
}  // namespace tessara::addons
