#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "core/crypto.h"
#include "core/text.h"
#include "online/publication_delivery.h"
#include "online/publication_snapshot.h"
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
  std::string bytes(70000, 'x');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 253);
  const fs::path file = tmp.path() / "na\"me.png";
  tessara::testing::write_file(file, bytes);
  PublicationUploadBody body(file, R"({"a":1})", sha256_hex(bytes));
  const std::string type = body.content_type();
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary="));
  const std::string dash = "--" + type.substr(type.find('=') + 1);

  const std::string sent = drain(body, 4096);
  EXPECT_EQ(sent.size(), body.size());
  EXPECT_EQ(sent, dash + "\r\nContent-Disposition: form-data; name=\"snapshot_json\"\r\n\r\n{\"a\":1}\r\n" + dash +
                      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"na%22me.png\"\r\n\r\n" + bytes +
                      "\r\n" + dash + "--\r\n");
  body.rewind();
  EXPECT_EQ(drain(body, 65536), sent);

  // An empty file is checked too, before the closing boundary.
  const fs::path empty = tmp.path() / "empty.bin";
  tessara::testing::write_file(empty, "");
  PublicationUploadBody ok(empty, "{}", sha256_hex(""));
  EXPECT_EQ(drain(ok, 100).size(), ok.size());
  PublicationUploadBody wrong(empty, "{}", sha256_hex("x"));
  EXPECT_THROW(drain(wrong, 100), core::AppError);
}

TEST(PublicationUpload, StopsBeforeTheLastByteWhenTheFileChanged) {
  tessara::testing::TempDir tmp;
  const std::string bytes(50000, 'a');
  const fs::path file = tmp.path() / "m.bin";
  tessara::testing::write_file(file, bytes);
  for (const std::string& edit : {std::string(50000, 'b'), std::string(49000, 'a')}) {
    tessara::testing::write_file(file, bytes);
    PublicationUploadBody body(file, "{}", sha256_hex(bytes));
    std::string handed_out;
    std::vector<char> buffer(1024);
    std::string error;
    try {
      bool first = true;
      while (std::size_t n = body.read(buffer.data(), buffer.size())) {
        handed_out.append(buffer.data(), n);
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
    EXPECT_LT(handed_out.size(), body.size() - closing);
  }
}

TEST(PublicationSnapshotText, ReadsTheStoredFormStrictly) {
  const PublicationSnapshot s = read_publication_snapshot(
      R"({"library_id":"l","directory_id":3,"image_id":4,"content_sha256":null,"caption":"c","tags":["t"],"extra":1})");
  EXPECT_EQ(s.library_id, "l");
  EXPECT_EQ(s.directory_id, 3);
  EXPECT_EQ(s.image_id, 4);
  EXPECT_FALSE(s.content_sha256);
  EXPECT_EQ(s.caption, "c");
  EXPECT_FALSE(s.rating);
  EXPECT_EQ(snapshot_to_json_text(s),
            R"({"library_id":"l","directory_id":3,"image_id":4,"content_sha256":null,"caption":"c","alt_text":null,)"
            R"("content_warning":null,"tags":["t"],"rating":null})");
  EXPECT_EQ(read_publication_snapshot(snapshot_to_json_text(s)).caption, "c");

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
