/*
 * Checks how paired-server credentials are kept in an encrypted private file with a cache in
 * memory. A value to store is checked for type, number of entries and size, written as compact
 * text with sorted keys, and protected; a load goes the other way. Tests tell file and cache apart
 * by asking a second store from fresh(), which has to read the file, or by changing the file
 * behind a store that has already cached its value. The last fixture sends the same work through
 * the command dispatcher.
 */
#include <sys/stat.h>

#include <filesystem>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "commands/arg_decoder.h"
#include "commands/credential_store.h"
#include "command_fixture.h"
#include "platform/credentials.h"

namespace tessara::commands::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;
using tessara::testing::read_file;
using tessara::testing::write_file;

class CredentialStoreTest : public ::testing::Test {
 protected:
  // A fresh store has an empty cache, as after a restart.
  PairedServerCredentials fresh() { return PairedServerCredentials([this] { return data; }); }

  // An empty result means that nothing was thrown. Exceptions other than CommandError pass through
  // and fail the test.
  std::string failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const CommandError& e) {
      return e.what();
    }
    return "";
  }

  // Writes the file without going through a store, so a test can plant content that store()
  // refuses, such as null or an array.
  void write_protected(const std::string& plain) {
    fs::create_directories(file.parent_path());
    auto blob = platform::protect_credential(platform::Bytes(plain.begin(), plain.end()));
    write_file(file, std::string(blob.begin(), blob.end()));
  }

  tessara::testing::TempDir dir;
  // Built from dir, and file from data, so the three must stay declared in this order.
  fs::path data = dir.path() / "data";
  fs::path file = data / ".credentials" / "paired-server-credentials.json";
};

// Built by appending: GCC 12 warns (falsely) on the size arithmetic of the string constructor.
std::string filler(std::size_t n) {
  std::string s;
  s.append(n, 'x');
  return s;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type and keeps the permission bits: a regular file's 0100600 becomes
  // 0600.
  return st.st_mode & 07777;
}

TEST_F(CredentialStoreTest, StoresAnEncryptedPrivateFileAndLoadsItSorted) {
  auto store = fresh();
  EXPECT_EQ(store.load(), Json::object());
  EXPECT_FALSE(fs::exists(data / ".credentials")) << "a load creates nothing";

  const Json value = Json::parse(R"({"srv-b":{"token":"tok-SECRET-b"},"srv-a":{"password":"pw-SECRET-a"}})");
  store.store(value);
  EXPECT_EQ(mode_of(file.parent_path()), 0700);
  EXPECT_EQ(mode_of(file), 0600);
  const std::string bytes = read_file(file);
  // Both secrets contain "SECRET" and both keys start with "srv-", so neither the values nor the
  // server names may be readable in the file.
  EXPECT_EQ(bytes.find("SECRET"), std::string::npos);
  EXPECT_EQ(bytes.find("srv-"), std::string::npos);

  // What is protected is the compact text with ascending keys.
  auto plain = platform::unprotect_credential(platform::Bytes(bytes.begin(), bytes.end()));
  EXPECT_EQ(std::string(plain.begin(), plain.end()),
            R"({"srv-a":{"password":"pw-SECRET-a"},"srv-b":{"token":"tok-SECRET-b"}})");
  EXPECT_EQ(core::dump_compact(fresh().load()), R"({"srv-a":{"password":"pw-SECRET-a"},"srv-b":{"token":"tok-SECRET-b"}})");
}

TEST_F(CredentialStoreTest, RefusesWhatIsNotAnObjectAndWhatIsTooBig) {
  auto store = fresh();
  for (const Json& v : {Json::array(), Json("text"), Json(nullptr), Json(3)})
    EXPECT_EQ(failure([&] { store.store(v); }), "Paired-server credentials must be an object") << v.dump();

  Json many = Json::object();
  // The keys s0 to s127 are 128 entries, the largest number accepted; s128 is the 129th and is
  // refused.
  for (int i = 0; i < 128; ++i) many[fmt::format("s{}", i)] = i;
  EXPECT_EQ(failure([&] { store.store(many); }), "");
  many["s128"] = 128;
  EXPECT_EQ(failure([&] { store.store(many); }), "Too many paired-server credentials");

  // {"a":"..."} is the text plus 8 bytes.
  const Json largest = {{"a", filler(kMaxCredentialBytes - 8)}};
  ASSERT_EQ(core::dump_compact(largest).size(), kMaxCredentialBytes);
  EXPECT_EQ(failure([&] { store.store(largest); }), "");
  EXPECT_EQ(fresh().load(), largest);
  // One more x makes the text kMaxCredentialBytes + 1 long, the smallest size that is refused.
  const Json over = {{"a", filler(kMaxCredentialBytes - 7)}};
  EXPECT_EQ(failure([&] { store.store(over); }), "Paired-server credential store is too large");
  // Asked of the same store, so this also shows that the refused value did not get into the cache.
  EXPECT_EQ(store.load(), largest) << "a refused store changes nothing";

  EXPECT_EQ(failure([&] { store.store(Json::object()); }), "");
  EXPECT_EQ(fresh().load(), Json::object());
}

TEST_F(CredentialStoreTest, TheCacheDecidesWhetherAStoreWrites) {
  auto store = fresh();
  store.store(Json{{"a", 1}});
  // With the file gone, its return or absence shows whether the next store wrote anything.
  fs::remove(file);
  store.store(Json{{"a", 1}});
  EXPECT_FALSE(fs::exists(file)) << "an unchanged store does no file work";
  // An integer and a number with a fraction are different values.
  store.store(Json{{"a", 1.0}});
  ASSERT_TRUE(fs::exists(file));
  // Compared as text, because Json's == treats 1 and 1.0 as equal and could not show which one was
  // written.
  EXPECT_EQ(core::dump_compact(fresh().load()), R"({"a":1.0})");

  // After a store, loads answer from memory even when the file changed under it.
  write_protected(R"({"other":true})");
  EXPECT_EQ(core::dump_compact(store.load()), R"({"a":1.0})");
}

TEST_F(CredentialStoreTest, LoadsWhatTheFileHoldsAndRepairsACorruptFile) {
  fs::create_directories(file.parent_path());
  // An empty file counts as no credentials, not as corrupt ones.
  write_file(file, "");
  EXPECT_EQ(fresh().load(), Json::object());
  // A load hands back whatever valid JSON the file holds; the rule that it must be an object is
  // applied when storing.
  write_protected("null");
  EXPECT_EQ(fresh().load(), Json(nullptr));
  write_protected("[1,2]");
  EXPECT_EQ(fresh().load(), Json::parse("[1,2]"));

  // Neither text was made by protect_credential, so these fail before any JSON is parsed. The case
  // after the loop is protected properly but holds broken JSON, and must give the same message.
  for (const std::string& bad : {std::string("{\"plain\":\"json\"}"), std::string("garbage")}) {
    write_file(file, bad);
    auto store = fresh();
    EXPECT_EQ(failure([&] { store.load(); }), "Stored paired-server credentials are corrupt");
    EXPECT_EQ(failure([&] { store.load(); }), "Stored paired-server credentials are corrupt") << "nothing cached";
  }
  write_protected("{not json");
  auto store = fresh();
  EXPECT_EQ(failure([&] { store.load(); }), "Stored paired-server credentials are corrupt");
  // A store needs no successful load first, so it can replace the corrupt file.
  store.store(Json{{"s", {{"token", "t"}}}});
  EXPECT_EQ(fresh().load(), (Json{{"s", {{"token", "t"}}}}));
}

TEST_F(CredentialStoreTest, ReportsTheFolderFailures) {
  // The folder is asked for through a callback, and its plain runtime_error must come out as a
  // CommandError with the same text, since failure() catches nothing else.
  auto unavailable = PairedServerCredentials([]() -> fs::path { throw std::runtime_error("User storage directory is unavailable."); });
  EXPECT_EQ(failure([&] { unavailable.load(); }), "User storage directory is unavailable.");
  EXPECT_EQ(failure([&] { unavailable.store(Json::object()); }), "User storage directory is unavailable.");

  // The data folder is a file: the credential folder cannot be made.
  write_file(data, "x");
  auto store = fresh();
  EXPECT_EQ(failure([&] { store.store(Json::object()); }).rfind("Could not create the credential directory: ", 0), 0u);
}

class CredentialCommandsTest : public CommandFixture {};

TEST_F(CredentialCommandsTest, TravelThroughTheDispatcher) {
  EXPECT_EQ(call("load_paired_server_credentials"), ok("{}"));
  EXPECT_EQ(call("store_paired_server_credentials", Json{{"credentials", {{"b", 2}, {"a", 1}}}}), ok("null"));
  EXPECT_EQ(call("load_paired_server_credentials"), ok(R"({"a":1,"b":2})"));
  EXPECT_EQ(call("store_paired_server_credentials", Json{{"credentials", "x"}}),
            err("Paired-server credentials must be an object"));
  // A missing argument is refused with the decoder's message, while the string above is decoded
  // and then refused by the store's own check.
  EXPECT_EQ(call("store_paired_server_credentials", Json::object()),
            err("invalid args `credentials` for command `store_paired_server_credentials`: command "
                "store_paired_server_credentials missing required key credentials"));
}

}  // namespace
}  // namespace tessara::commands::testing
