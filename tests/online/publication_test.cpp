/*
 * Covers publications from the stored snapshot to the upload and the list. The upload tests drain
 * a PublicationUploadBody as a transfer would and compare the multipart form byte for byte, or
 * change the media file midway and expect the body to stop short. The others check when a file's
 * digest may be remembered, how stored rows become the JSON list, and how strictly snapshot text
 * is read. Files and databases live in temporary folders, so the tests share no stored state.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "core/crypto.h"
#include "core/text.h"
#include "core/json.h"
#include "online/media_digests.h"
#include "online/online_db.h"
#include "online/publication_delivery.h"
#include "online/publication_snapshot.h"
#include "online/publications.h"
#include "support/test_env.h"

namespace tessara::online {
namespace {

namespace fs = std::filesystem;

std::string sha256_hex(const std::string& bytes) { return core::lower_hex(core::sha256_digest(bytes)); }

// Reads the whole body in pieces of `piece` bytes; `between` runs after the first piece.
std::string drain(PublicationUploadBody& body, std::size_t piece, const std::function<void()>& between = {}) {
  std::string out;
  std::vector<char> buffer(piece);
  bool first = true;
  while (true) {
    // A read may give fewer bytes than asked for; 0 marks the end. An error raised by the body
    // passes through to the caller.
    const std::size_t n = body.read(buffer.data(), buffer.size());
    if (n == 0) break;
    out.append(buffer.data(), n);
    if (first && between) between();
    first = false;
  }
  return out;
}

TEST(PublicationUpload, StreamsTheFormItAnnouncesAndStartsOverOnRewind) {
  tessara::testing::TempDir tmp;
  // The quote in the name would end the filename parameter early, so the form has to carry it as
  // %22.
  const fs::path file = tmp.path() / "na\"me.png";
  // A small file, and one that goes several times round the read-ahead's blocks and ends mid-block.
  for (const std::size_t size : {std::size_t{70000}, (std::size_t{25} << 20) + 12345}) {
    std::string bytes(size, 'x');
    // The first term alone repeats every 253 bytes; i / 4093 shifts the pattern as it goes, which
    // helps misplaced blocks to show. Byte 4093 is 28652 % 253 = 63, where the first term alone
    // would give 62.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 4093) % 253);
    tessara::testing::write_file(file, bytes);
    PublicationUploadBody body(file, R"({"a":1})", sha256_hex(bytes));
    const std::string type = body.content_type();
    ASSERT_TRUE(type.starts_with("multipart/form-data; boundary="));
    // The boundary is taken from the announced type, since the body picks it; each delimiter line
    // is two dashes and then the boundary.
    const std::string dash = "--" + type.substr(type.find('=') + 1);

    const std::string sent = drain(body, 4096);
    // The size is announced apart from the bytes, so it must count the part headers and the
    // closing boundary as well as the file.
    EXPECT_EQ(sent.size(), body.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of body.
    EXPECT_TRUE(sent == dash + "\r\nContent-Disposition: form-data; name=\"snapshot_json\"\r\n\r\n{\"a\":1}\r\n" + dash +
                            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"na%22me.png\"\r\n\r\n" +
                            bytes + "\r\n" + dash + "--\r\n")
        << size;
    body.rewind();
    EXPECT_TRUE(drain(body, 65536) == sent) << size;
    // Starting over part way, with the read-ahead waiting on the transfer, gives the same body.
    body.rewind();
    std::vector<char> piece(100000);
    // The small body, a little over 70000 bytes, comes back whole in one read, while the large one
    // fills all 100000. A read therefore carries on across the parts of the form.
    EXPECT_EQ(body.read(piece.data(), piece.size()), std::min(piece.size(), sent.size()));
    body.rewind();
    EXPECT_TRUE(drain(body, 1 << 20) == sent) << size;
  }

  // An empty file is checked too, before the closing boundary.
  const fs::path empty = tmp.path() / "empty.bin";
  tessara::testing::write_file(empty, "");
  PublicationUploadBody ok(empty, "{}", sha256_hex(""));
  EXPECT_EQ(drain(ok, 100).size(), ok.size());
  // No file byte will ever be read here, yet the digest must still be compared, or a wrong one
  // would go unnoticed.
  PublicationUploadBody wrong(empty, "{}", sha256_hex("x"));
  EXPECT_THROW(drain(wrong, 100), core::AppError);
}

TEST(PublicationUpload, StopsBeforeTheLastByteWhenTheFileChanged) {
  tessara::testing::TempDir tmp;
  // The file is read some 12 MiB ahead of the transfer at most: the edit lands beyond that.
  const std::size_t size = 32u << 20;
  const std::string bytes(size, 'a');
  const fs::path file = tmp.path() / "m.bin";
  tessara::testing::write_file(file, bytes);
  // The first edit keeps the length, so only the content gives it away; the second ends the file
  // 1000 bytes early. Both must end in the same error.
  for (const std::string& edit : {std::string(size, 'b'), std::string(size - 1000, 'a')}) {
    // Puts the original content back, since the previous round left its edit in the file.
    tessara::testing::write_file(file, bytes);
    PublicationUploadBody body(file, "{}", sha256_hex(bytes));
    std::string handed_out;
    std::vector<char> buffer(64 * 1024);
    std::string error;
    try {
      bool first = true;
      while (std::size_t n = body.read(buffer.data(), buffer.size())) {
        handed_out.append(buffer.data(), n);
        // Edits after the first 64 KiB piece, so the transfer is already under way with bytes of
        // the original.
        if (first) tessara::testing::write_file(file, edit);
        first = false;
      }
    } catch (const core::AppError& e) {
      error = e.display();
    }
    EXPECT_EQ(error, "Bad request: Publication media changed after the immutable snapshot was created");
    // The file's last byte and the closing boundary never went out.
    const std::string type = body.content_type();
    const std::size_t closing = std::string("\r\n--" + type.substr(type.find('=') + 1) + "--\r\n").size();
    // Taking the closing boundary off the announced size leaves the count up to and including the
    // file's last byte. Staying strictly below it means at least one file byte was held back, so
    // the receiver cannot take the form for complete.
    EXPECT_LT(handed_out.size(), body.size() - closing);
  }
}

TEST(MediaDigests, RemembersOnlySettledUnchangedFiles) {
  tessara::testing::TempDir tmp;
  const fs::path file = tmp.path() / "m.bin";
  tessara::testing::write_file(file, "first");
  // Just written: its times may not move on the next write, so it is not remembered.
  EXPECT_EQ(hash_media_file(file), sha256_hex("first"));
  EXPECT_FALSE(remembered_media_digest(file));
  // Zero lifts the waiting time, so the same fresh file is now remembered.
  EXPECT_EQ(hash_media_file(file, std::chrono::nanoseconds(0)), sha256_hex("first"));
  EXPECT_EQ(remembered_media_digest(file), sha256_hex("first"));
  tessara::testing::write_file(file, "second");
  // The digest of the earlier content must not be handed out for the new one.
  EXPECT_FALSE(remembered_media_digest(file));
  fs::remove(file);
  // A file that is gone gives no digest rather than an error.
  EXPECT_FALSE(remembered_media_digest(file));
}

// Newest publication first; publications made at the same moment share one run of targets in
// target order. Stored text that cannot be read shows as null, the rest with its keys in order.
TEST(PublicationList, OrdersByTimeThenTargetAcrossPublications) {
  tessara::testing::TempDir tmp;
  auto conn = open_online_db(tmp.path());
  EXPECT_EQ(list_publications(conn), R"({"publications":[]})");
  // p1 and p2 share a creation time and old is a day earlier, which sets up the tie; p1's snapshot
  // is not JSON.
  const struct {
    const char* id;
    const char* snapshot;
    const char* created_at;
  } publications[] = {{"old", R"({"z":1,"a":"\u00e9"})", "2026-01-01T00:00:00+00:00"},
                      {"p1", "not json", "2026-01-02T00:00:00+00:00"},
                      {"p2", "{}", "2026-01-02T00:00:00+00:00"}};
  for (const auto& p : publications)
    conn.execute("INSERT INTO publication_intents VALUES(?1,?2,?3)", p.id, p.snapshot, p.created_at);
  // Targets go in out of order, so insertion order cannot pass for sorting. Only t0 has a receipt.
  for (auto [target, publication] : std::vector<std::pair<std::string, std::string>>{
           {"t4", "p1"}, {"t1", "p1"}, {"t3", "p2"}, {"t2", "p2"}, {"t0", "old"}})
    conn.execute("INSERT INTO publication_targets VALUES(?1,?2,'src','key-'||?1,'queued',0,NULL,NULL,?3,NULL,'u')",
                 target, publication, target == "t0" ? std::optional<std::string>(R"({"b":1,"a":2})") : std::nullopt);

  const std::string text = list_publications(conn);
  const core::Json list = core::Json::parse(text)["publications"];
  std::vector<std::string> order;
  for (const auto& e : list) order.push_back(e["target"]["target_id"].get<std::string>() + "/" + e["publication_id"].get<std::string>());
  // p1 and p2 interleave by target id. Sorting by publication first would give t1, t4, t2, t3
  // instead.
  EXPECT_EQ(order, (std::vector<std::string>{"t1/p1", "t2/p2", "t3/p2", "t4/p1", "t0/old"}));
  EXPECT_TRUE(list[0]["snapshot"].is_null());
  EXPECT_EQ(list[1]["snapshot"], core::Json::object());
  // Checked on the text itself, as the key order and the unescaped é are the point: z was stored
  // before a, but a comes out first.
  EXPECT_NE(text.find(R"("snapshot":{"a":"é","z":1})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("receipt":{"a":2,"b":1})"), std::string::npos) << text;
  EXPECT_EQ(text.find(",,"), std::string::npos) << text;

  // A second listing gives the same bytes; a stored text changed since shows as it is now.
  EXPECT_EQ(list_publications(conn), text);
  conn.execute(R"(UPDATE publication_intents SET snapshot_json='{"z":2}' WHERE publication_id='old')");
  conn.execute("UPDATE publication_targets SET receipt_json='[1, 2]' WHERE target_id='t0'");
  const std::string changed = list_publications(conn);
  EXPECT_NE(changed.find(R"("snapshot":{"z":2})"), std::string::npos) << changed;
  // The stored space is gone, so the value is written out afresh rather than copied as it stands.
  EXPECT_NE(changed.find(R"("receipt":[1,2])"), std::string::npos) << changed;
}

TEST(PublicationSnapshotText, ReadsTheStoredFormStrictly) {
  // The unknown key "extra" is accepted, and a null digest and an absent rating both read as no
  // value.
  const PublicationSnapshot s = read_publication_snapshot(
      R"({"library_id":"l","directory_id":3,"image_id":4,"content_sha256":null,"caption":"c","tags":["t"],"extra":1})");
  EXPECT_EQ(s.library_id, "l");
  EXPECT_EQ(s.directory_id, 3);
  EXPECT_EQ(s.image_id, 4);
  EXPECT_FALSE(s.content_sha256);
  EXPECT_EQ(s.caption, "c");
  EXPECT_FALSE(s.rating);
  // Writing uses a fixed field order, spells out missing values as null and drops the unknown key.
  EXPECT_EQ(snapshot_to_json_text(s),
            R"({"library_id":"l","directory_id":3,"image_id":4,"content_sha256":null,"caption":"c","alt_text":null,)"
            R"("content_warning":null,"tags":["t"],"rating":null})");
  EXPECT_EQ(read_publication_snapshot(snapshot_to_json_text(s)).caption, "c");

  // A null error means that the text must be refused but the wording is left open.
  const struct {
    const char* text;
    const char* error;
  } refused[] = {
      {R"({"directory_id":3,"image_id":4,"tags":[]})", "missing field `library_id`"},
      {R"({"library_id":"l","directory_id":3,"image_id":4})", "missing field `tags`"},
      {R"({"library_id":"l","library_id":"m","directory_id":3,"image_id":4,"tags":[]})", "duplicate field `library_id`"},
      {R"({"library_id":"l","directory_id":"3","image_id":4,"tags":[]})", nullptr},
      {R"([1])", nullptr},
      {"not json", nullptr},
  };
  for (const auto& c : refused) {
    try {
      read_publication_snapshot(c.text);
      // Unlike FAIL, this does not leave the test, so the remaining rows still run.
      ADD_FAILURE() << c.text;
    } catch (const std::invalid_argument& e) {
      if (c.error) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.text << " -> " << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace tessara::online
