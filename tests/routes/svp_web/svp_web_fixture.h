#pragma once
// A yt-dlp put first on PATH that logs each run's arguments (one per line, a blank line after each
// run) and answers "--version" with the code in version_rc. A "--dump-json" run replays out.txt,
// err.txt and rc; a download runs download.sh with DIR set to the folder of its output template.
#include <filesystem>
#include <string>

#include "addons/addon_manager.h"
#include "core/log.h"
#include "core/text.h"
#include "routes/directories/directory_server.h"
#include "routes/svp_web/routes.h"
#include "server/jwt.h"
#include "services/net/http_client.h"
#include "services/streaming/web_downloads.h"
#include "support/test_env.h"
#include "support/tool_fakes.h"

namespace tessara::routes::svp_web::testing {

struct FakeYtDlp {
  tessara::testing::TempDir dir;
  std::filesystem::path log = dir / "argv.log";
  tessara::testing::PathFirst path{dir.path()};

  FakeYtDlp() {
    using tessara::testing::write_file;
    const std::string d = dir.path().string();
    tessara::testing::write_script(
        dir / "yt-dlp",
        "printf '%s\\n' \"$@\" >> '" + log.string() + "'\necho >> '" + log.string() + "'\n"
        "if [ \"$1\" = --version ]; then exit \"$(cat '" + d + "/version_rc')\"; fi\n"
        "if [ \"$1\" = --dump-json ]; then\n"
        "  cat '" + d + "/out.txt'; cat '" + d + "/err.txt' >&2; exit \"$(cat '" + d + "/rc')\"\n"
        "fi\n"
        "while [ \"$1\" != -o ]; do shift; done\n"
        "DIR=$(dirname \"$2\")\n"
        ". '" + d + "/download.sh'\n");
    answer(0, "{}");
    write_file(dir / "version_rc", "0");
    write_file(dir / "download.sh", "exit 0\n");
    write_file(log, "");
  }
  void answer(int rc, const std::string& out, const std::string& err = "") {
    tessara::testing::write_file(dir / "rc", std::to_string(rc));
    tessara::testing::write_file(dir / "out.txt", out);
    tessara::testing::write_file(dir / "err.txt", err);
  }
  // What a download run does (shell, with $DIR).
  void download(const std::string& script) { tessara::testing::write_file(dir / "download.sh", script); }
};

// The web-video routes on the real listener behind the access-control layer, with the state the
// downloads use; the "svp" add-on is stopped until mark_svp_running.
struct SvpWebServer {
  directories::testing::DirectoryServer server{directories::testing::ExtraRoutes{
      "/api/settings",
      [](server::RouteGroup& g, std::shared_ptr<core::AppState> s) { register_svp_web_routes(g, std::move(s)); },
      true}};

  SvpWebServer() {
    auto& st = server.state();
    st.web_downloads = std::make_shared<services::WebDownloads>();
    st.addon_manager = std::make_shared<addons::AddonManager>(server.temp() / "addons-root");
    st.http_client = services::HttpClient::build({services::kHttpConnectTimeout, std::nullopt});
  }
  void mark_svp_running(std::uint16_t port) {
    auto& manager = *server.state().addon_manager;
    manager.sidecar_config().port = [port](const addons::AddonDescriptor&) -> std::optional<std::uint16_t> {
      return port;
    };
    manager.update_entry("svp", [](addons::AddonRunEntry& e) {
      e.state = addons::AddonRunState::of(addons::AddonRunState::Kind::Running);
    });
  }
  directories::testing::Reply check(const std::string& url) {
    return server.get("/api/settings/svp/web/drm-check?url=" + core::percent_encode(url));
  }
  // A bearer credential of a new LAN account.
  std::string token(bool can_write) {
    const std::string name = can_write ? "lan_w" : "lan_r";
    server.exec(server.primary(), "INSERT INTO users (username, password_hash, access_level, can_write) VALUES ('" +
                                      name + "', 'x', 'local_network', " + (can_write ? "1" : "0") + ")");
    const auto id = server.query_int(server.primary(), "SELECT id FROM users WHERE username = '" + name + "'");
    server::Claims claims{id, name, "local_network", can_write, std::nullopt, std::nullopt, std::nullopt};
    return server::encode_access_token(server::JwtHeader{}, claims,
                                       server::HmacKey::from_secret(server.state().signing_secret));
  }
};

}  // namespace tessara::routes::svp_web::testing
