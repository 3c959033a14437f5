/*
 * Drives the online source and connection routes over requests to a test server and checks status
 * codes, exact bodies and what is left on disk. Each test gets its own server from the fixture and
 * then builds on its own earlier steps, so statements within a test can't be reordered freely.
 * Sources are created first, because connections live under a source id and go away with it. The
 * last test also changes the caller's address and headers, which belong to the server object and
 * affect the requests that follow.
 */
#include "routes/online/routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "routes/directories/directory_server.h"
#include "server/jwt.h"
#include "support/test_env.h"

namespace tessara::routes::online {
namespace {

namespace fs = std::filesystem;
using directories::testing::DirectoryServer;
using directories::testing::ExtraRoutes;
using directories::testing::Reply;

// One request for the access table. An empty body is sent without a content type; otherwise the
// request is marked as application/json.
struct Call {
  std::string method, target, body;
};

// GoogleTest constructs this anew for every test, so a test may count sources and credential files
// from zero.
class OnlineRoutes : public ::testing::Test {
 protected:
  OnlineRoutes()
      : srv_(ExtraRoutes{"/api/online",
                         [](server::RouteGroup& g, std::shared_ptr<core::AppState> s) {
                           register_online_routes(g, std::move(s));
                         },
                         true}) {}

  // Returns the reply unchecked, so that tests can inspect refusals as well as successes.
  Reply create(const core::Json& body) { return srv_.post("/api/online/sources", body.dump()); }
  // For setup where creation has to succeed. It uses EXPECT because ASSERT can't be used in a
  // function that returns a value. After a failure the id is empty, and paths built from it will
  // fail further on.
  std::string create_id(const std::string& name, const std::string& base_url,
                        const std::string& family = "danbooru") {
    Reply r = create({{"provider_family", family}, {"display_name", name}, {"base_url", base_url}});
    EXPECT_EQ(r.status, 201u) << r.body;
    return r.status == 201u ? r.json()["source_id"].get<std::string>() : std::string();
  }
  Reply connect(const std::string& source_id, const core::Json& body) {
    return srv_.post("/api/online/sources/" + source_id + "/connections", body.dump());
  }
  fs::path credential_dir() { return srv_.primary().root / "online-credentials"; }
  // A missing directory counts as zero files. The check comes first because the iterator below
  // would throw on a path that doesn't exist.
  std::size_t credential_files() {
    std::error_code ec;
    if (!fs::exists(credential_dir(), ec)) return 0;
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(credential_dir())) n += e.is_regular_file() ? 1 : 0;
    return n;
  }

  DirectoryServer srv_;
};

// Order of judgement: provider family, then URL form, then HTTPS, then display name. A body
// without a required field is answered with 422.
TEST_F(OnlineRoutes, CreateChecksInOrderAndRefusesTwinOrigins) {
  const std::string family_refusal = "Supported provider families are didedurarive and danbooru";
  // Rows with several faults pin the order. The second has a bad family, a blank name and a bad
  // URL and must be refused for the family; the third corrects only the family and must be refused
  // for the URL, although its name is still blank. The first shows that the family is matched
  // case-sensitively.
  const struct {
    core::Json body;
    unsigned status;
    std::string detail;
  } cases[] = {
      {{{"provider_family", "Danbooru"}, {"display_name", "A"}, {"base_url", "https://a.example"}}, 400, family_refusal},
      {{{"provider_family", "x"}, {"display_name", " "}, {"base_url", "nope"}}, 400, family_refusal},
      {{{"provider_family", "danbooru"}, {"display_name", " "}, {"base_url", "nope"}},
       400, "Source URL must be an absolute http(s) URL"},
      {{{"provider_family", "danbooru"}, {"display_name", "A"}, {"base_url", "http://a.example"}},
       400, "Internet sources must use HTTPS"},
      {{{"provider_family", "danbooru"}, {"display_name", " \t "}, {"base_url", "https://a.example"}},
       400, "Display name is required"},
      {{{"provider_family", "danbooru"}, {"base_url", "https://a.example"}}, 422, ""},
  };
  for (const auto& c : cases) {
    Reply r = create(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    // An empty detail in the table means that only the status is pinned.
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail(), c.detail) << c.body.dump();
    }
  }
  // None of the refused bodies may have left a source behind.
  EXPECT_EQ(srv_.get("/api/online/sources").body, R"({"sources":[]})");

  create_id("Board", "https://board.example/");
  // Each spelling reduces to the stored origin: without the trailing slash, with the host in lower
  // case, and with 443 dropped as the default HTTPS port. Family and name differ from the first
  // source, so the origin alone causes the refusal.
  for (const char* twin : {"https://board.example", "https://BOARD.example:443/", "https://board.example:443"}) {
    Reply r = create({{"provider_family", "didedurarive"}, {"display_name", "Twin"}, {"base_url", twin}});
    EXPECT_EQ(r.status, 400u) << twin;
    EXPECT_EQ(r.detail(), "A source with this origin already exists") << twin;
  }
  EXPECT_EQ(srv_.get("/api/online/sources").json()["sources"].size(), 1u);
}

// Bodies are compared as text because key order is part of what is checked: the create reply keeps
// a fixed record order, while the list sorts its keys.
TEST_F(OnlineRoutes, RecordFormListOrderAndChanges) {
  // The padded name and the trailing slash are both expected to be trimmed in the reply.
  Reply made = create({{"provider_family", "didedurarive"}, {"display_name", "  zeta  "}, {"base_url", "https://z.example/"}});
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string id = made.json()["source_id"];
  // The made-up ids in the 404 checks have this same length, so they differ from real ones by
  // being unknown and not by size.
  EXPECT_EQ(id.size(), 36u);
  const std::string caps_record =
      R"({"browse":true,"search":true,"fetch_detail":true,"fetch_original":true,"authenticate":true,"upload":false,)"
      R"("edit_metadata":true,"delete_remote":true,"favorite":false,"moderation_state":true,"byte_ranges":true})";
  EXPECT_EQ(made.body, R"({"source_id":")" + id +
                           R"(","provider_family":"didedurarive","display_name":"zeta","normalized_base_url":"https://z.example",)"
                           R"("policy_profile":"unrestricted","enabled":true,"allow_local_network":false,"capabilities":)" +
                           caps_record + R"(,"last_probe_at":null})");

  // Created second but listed first: 'Z' is 0x5A and 'z' is 0x7A. An order that ignored case would
  // put "zeta" before "Zulu", so this pair tells the two apart. Its family also reports false for
  // authenticate, edit_metadata, delete_remote and moderation_state, where the other reports true.
  Reply upper = create({{"provider_family", "danbooru"}, {"display_name", "Zulu"}, {"base_url", "https://u.example"},
                        {"policy_profile", "safe"}});
  ASSERT_EQ(upper.status, 201u);
  const std::string upper_id = upper.json()["source_id"];

  Reply list = srv_.get("/api/online/sources");
  ASSERT_EQ(list.status, 200u);
  // Byte order of names; keys of every object in ascending order.
  EXPECT_EQ(list.body,
            R"({"sources":[{"allow_local_network":false,"capabilities":{"authenticate":false,"browse":true,)"
            R"("byte_ranges":true,"delete_remote":false,"edit_metadata":false,"favorite":false,"fetch_detail":true,)"
            R"("fetch_original":true,"moderation_state":false,"search":true,"upload":false},"display_name":"Zulu",)"
            R"("enabled":true,"last_probe_at":null,"normalized_base_url":"https://u.example","policy_profile":"safe",)"
            R"("provider_family":"danbooru","source_id":")" +
                upper_id + R"("},{"allow_local_network":false,"capabilities":{"authenticate":true,"browse":true,)"
                           R"("byte_ranges":true,"delete_remote":true,"edit_metadata":true,"favorite":false,)"
                           R"("fetch_detail":true,"fetch_original":true,"moderation_state":true,"search":true,)"
                           R"("upload":false},"display_name":"zeta","enabled":true,"last_probe_at":null,)"
                           R"("normalized_base_url":"https://z.example","policy_profile":"unrestricted",)"
                           R"("provider_family":"didedurarive","source_id":")" +
                id + R"("}]})");

  const std::string path = "/api/online/sources/" + id;
  // Only the field that was sent may change; name and policy must survive.
  Reply off = srv_.patch(path, R"({"enabled":false})");
  ASSERT_EQ(off.status, 200u) << off.body;
  EXPECT_EQ(off.json()["enabled"], false);
  EXPECT_EQ(off.json()["display_name"], "zeta");
  EXPECT_EQ(off.json()["policy_profile"], "unrestricted");
  // An empty patch succeeds and returns the record exactly as the previous patch left it.
  Reply same = srv_.patch(path, "{}");
  EXPECT_EQ(same.status, 200u);
  EXPECT_EQ(same.body, off.body);
  // Changes are looser than creation: an empty name is stored here, though creating with a blank
  // one is refused, and the policy text is kept as given.
  Reply renamed = srv_.patch(path, R"({"display_name":"","policy_profile":"anything"})");
  EXPECT_EQ(renamed.json()["display_name"], "");
  EXPECT_EQ(renamed.json()["policy_profile"], "anything");
  EXPECT_EQ(srv_.get("/api/online/sources").json()["sources"][0]["source_id"], id);  // "" sorts first

  Reply unknown = srv_.patch("/api/online/sources/" + std::string(36, 'f'), "{}");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.detail(), "Remote source not found");
  // A string is not converted to a boolean.
  EXPECT_EQ(srv_.patch(path, R"({"enabled":"no"})").status, 422u);
}

TEST_F(OnlineRoutes, ConnectionsKeepSecretsInFilesOnly) {
  const std::string src = create_id("Board", "https://board.example");
  const std::string other = create_id("Other", "https://other.example");
  const std::string list_path = "/api/online/sources/" + src + "/connections";
  EXPECT_EQ(srv_.get(list_path).body, R"({"connections":[]})");

  // The 16385-byte secret is one over the limit; the 16384-byte one further down must be accepted,
  // so the two together fix the boundary. "Bearer" shows that the kind is case-sensitive.
  const struct {
    core::Json body;
    unsigned status;
    std::string detail;
  } refusals[] = {
      {{{"auth_kind", "Bearer"}, {"secret", "s"}}, 400, "Authentication kind must be bearer or api_key_header"},
      {{{"auth_kind", "bearer"}, {"secret", ""}}, 400, "Credential is empty or too large"},
      {{{"auth_kind", "api_key_header"}, {"secret", std::string(16385, 'k')}}, 400, "Credential is empty or too large"},
      {{{"auth_kind", "bearer"}}, 422, ""},
  };
  for (const auto& c : refusals) {
    Reply r = connect(src, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail(), c.detail);
    }
  }
  Reply missing = connect(std::string(36, 'a'), {{"auth_kind", "bearer"}, {"secret", "s"}});
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.detail(), "Remote source not found");
  // Has to run before the first successful connection: it proves that no refusal, including the
  // one for an unknown source, leaves a credential file.
  EXPECT_EQ(credential_files(), 0u);

  const std::string big(16384, 'k');
  // The three are created as beta, unlabelled, Alpha, so a list in creation order would fail the
  // checks below.
  Reply a = connect(src, {{"auth_kind", "api_key_header"}, {"secret", big}, {"account_display_name", "beta"}});
  Reply b = connect(src, {{"auth_kind", "bearer"}, {"secret", "tok-secret"}});
  Reply c = connect(src, {{"auth_kind", "bearer"}, {"secret", "tok-2"}, {"account_display_name", "Alpha"}});
  ASSERT_EQ(a.status, 201u) << a.body;
  ASSERT_EQ(b.status, 201u);
  ASSERT_EQ(c.status, 201u);
  const std::string b_id = b.json()["connection_id"];
  EXPECT_EQ(b.body, R"({"account_display_name":null,"connection_id":")" + b_id +
                        R"(","has_credential":true,"source_id":")" + src + R"(","trust_state":"unverified"})");
  EXPECT_EQ(credential_files(), 3u);

  Reply list = srv_.get(list_path);
  ASSERT_EQ(list.status, 200u);
  const auto conns = list.json()["connections"];
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_EQ(conns[0]["connection_id"], b_id);  // unlabelled first, then byte order of labels
  EXPECT_EQ(conns[1]["account_display_name"], "Alpha");
  EXPECT_EQ(conns[2]["account_display_name"], "beta");
  // Looks for the field name as well as for "tok-", the prefix shared by both bearer secrets.
  EXPECT_EQ(list.body.find("secret"), std::string::npos);
  EXPECT_EQ(list.body.find("tok-"), std::string::npos);
  // A list entry has last_probe_at and no source_id; the create reply above has it the other way
  // round.
  EXPECT_EQ(conns[0].dump(), R"({"account_display_name":null,"connection_id":")" + b_id +
                                 R"(","has_credential":true,"last_probe_at":null,"trust_state":"unverified"})");
  for (const auto& e : fs::directory_iterator(credential_dir())) {
    EXPECT_EQ(tessara::testing::read_file(e.path()).find("tok-"), std::string::npos);
    // The mask drops the set-id and sticky bits, then requires exactly read and write for the
    // owner, with nothing for group or others.
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }

  // The connection exists, but under another source. The path must match both ids, and the failed
  // delete must remove nothing.
  Reply wrong = srv_.request("DELETE", "/api/online/sources/" + other + "/connections/" + b_id);
  EXPECT_EQ(wrong.status, 404u);
  EXPECT_EQ(wrong.detail(), "Remote connection not found");
  EXPECT_EQ(srv_.get(list_path).json()["connections"].size(), 3u);
  Reply gone = srv_.request("DELETE", list_path + "/" + b_id);
  EXPECT_EQ(gone.status, 204u);
  EXPECT_EQ(gone.body, "");
  // Deleting one connection removes its own file only, taking three down to two.
  EXPECT_EQ(credential_files(), 2u);
  EXPECT_EQ(srv_.request("DELETE", list_path + "/" + b_id).status, 404u);
  // An unknown source is a 404, not an empty list.
  EXPECT_EQ(srv_.get("/api/online/sources/" + std::string(36, 'a') + "/connections").status, 404u);

  // Deleting the source takes every credential file of it; a second delete finds nothing.
  connect(other, {{"auth_kind", "bearer"}, {"secret", "keep"}});
  // Two files left from the first source plus the new one of the other source. Deleting the first
  // source must then leave exactly one.
  EXPECT_EQ(credential_files(), 3u);
  Reply del = srv_.request("DELETE", "/api/online/sources/" + src);
  EXPECT_EQ(del.status, 204u);
  EXPECT_EQ(credential_files(), 1u);
  Reply again = srv_.request("DELETE", "/api/online/sources/" + src);
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.detail(), "Remote source not found");
  EXPECT_EQ(srv_.get("/api/online/sources/" + other + "/connections").json()["connections"].size(), 1u);
}

// Covers callers on another machine with no credentials, with read access and with write access,
// then the local machine with and without a foreign Origin.
TEST_F(OnlineRoutes, AccessFromOtherMachines) {
  const std::string src = create_id("Board", "https://board.example");
  // Signs with the running server's own secret, so the signature verifies. The flag goes only into
  // the token; the account row has to be updated separately to agree with it.
  const auto credential = [&](bool can_write) {
    server::Claims c{1, "someone", "local_network", can_write, std::nullopt, std::nullopt, std::nullopt};
    return "Bearer " + server::encode_access_token({}, c, server::HmacKey::from_secret(srv_.state().signing_secret));
  };
  // Credentials are checked against the account they name.
  srv_.exec(srv_.primary(),
            "INSERT INTO users (id, username, password_hash, is_active, access_level, can_write, created_at) "
            "VALUES (1, 'someone', 'x', 1, 'local_network', 1, '2026-01-01T00:00:00+00:00')");
  const std::string conns = "/api/online/sources/" + src + "/connections";
  // Two rows are used by index below, so keep their positions. The DELETE rows name unknown ids:
  // they spare the source that other rows need, and getting 401 or 403 instead of 404 shows that
  // access is judged before the lookup.
  const Call routes[] = {
      {"GET", "/api/online/sources", ""},
      {"POST", "/api/online/sources", R"({"provider_family":"danbooru","display_name":"N","base_url":"https://n.example"})"},
      {"PATCH", "/api/online/sources/" + src, "{}"},
      {"DELETE", "/api/online/sources/" + std::string(36, 'f'), ""},
      {"GET", conns, ""},
      {"POST", conns, R"({"auth_kind":"bearer","secret":"s"})"},
      {"DELETE", conns + "/" + std::string(36, 'f'), ""},
  };
  // Sets address and credentials before every request; an empty string stands for no credentials.
  const auto call = [&](const std::string& auth, const Call& r) {
    srv_.set_caller("192.168.1.50");
    srv_.set_header("Authorization", auth);
    return srv_.request(r.method, r.target, r.body,
                        r.body.empty() ? std::nullopt : std::optional<std::string>("application/json"));
  };
  for (const auto& r : routes) EXPECT_EQ(call("", r).status, 401u) << r.method << " " << r.target;

  const std::string reader = credential(false);
  srv_.exec(srv_.primary(), "UPDATE users SET can_write = 0");
  for (const auto& r : routes) {
    Reply got = call(reader, r);
    if (r.method == "GET") {
      EXPECT_EQ(got.status, 200u) << r.target << " " << got.body;
    } else {
      EXPECT_EQ(got.status, 403u) << r.method << " " << r.target;
      EXPECT_EQ(got.json().value("error", ""), "Write access required") << got.body;
    }
  }

  srv_.exec(srv_.primary(), "UPDATE users SET can_write = 1");
  const std::string writer = credential(true);
  // The reader sent this same body earlier. Had that attempt stored a source, this one would be
  // refused as a second source with the same origin.
  EXPECT_EQ(call(writer, routes[1]).status, 201u);
  EXPECT_EQ(call(writer, routes[5]).status, 201u);
  // Plain HTTP is acceptable here because allow_local_network is set. The same body is sent three
  // times below, and only the caller or the Origin header decides the outcome.
  const core::Json local = {{"provider_family", "danbooru"},
                            {"display_name", "Nas"},
                            {"base_url", "http://192.168.1.20:8080"},
                            {"allow_local_network", true}};
  Reply refused = call(writer, Call{"POST", "/api/online/sources", local.dump()});
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.detail(), "Sources on the local network can only be added from this machine");
  // The URL is judged first.
  core::Json bad_local = local;
  bad_local["base_url"] = "ftp://192.168.1.20";
  EXPECT_EQ(call(writer, Call{"POST", "/api/online/sources", bad_local.dump()}).status, 400u);

  // Undoes what the helper set. From loopback no token is needed, so the foreign Origin is the
  // only reason left for the next refusal.
  srv_.set_caller("127.0.0.1");
  srv_.set_header("Authorization", "");
  srv_.set_header("Origin", "https://evil.example");
  Reply cross = srv_.post("/api/online/sources", local.dump());
  EXPECT_EQ(cross.status, 403u);
  EXPECT_EQ(cross.json().value("error", ""), "Cross-origin request refused") << cross.body;
  srv_.set_header("Origin", "");
  // Success also shows that the earlier refusals stored nothing, since a stored twin would block
  // this origin. The http scheme and port 8080 are kept in the normalized URL.
  Reply host = srv_.post("/api/online/sources", local.dump());
  EXPECT_EQ(host.status, 201u) << host.body;
  EXPECT_EQ(host.json()["allow_local_network"], true);
  EXPECT_EQ(host.json()["normalized_base_url"], "http://192.168.1.20:8080");
}

}  // namespace
}  // namespace tessara::routes::online
