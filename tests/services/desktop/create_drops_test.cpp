/*
 * Checks which dropped files may be read, for how long and how often. Registering a drop records
 * its qualifying files; a later read must find the path registered, not expired and unchanged, and
 * it uses the registration up. The fixture supplies its own clock, so expiry is tested without
 * waiting, and a read hook lets a test alter the file in the middle of a read. Refusals are
 * compared by their exact text, since each cause has its own message.
 */
#include "services/desktop/create_drops.h"

#include <cmath>
#include <fcntl.h>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/json.h"
#include "support/test_env.h"

namespace tessara::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessara::testing::TempDir;
using tessara::testing::write_file;

class CreateDropsTest : public ::testing::Test {
 protected:
  // Returns the refusal text, or "<read>" on success. A successful call consumes the registration,
  // so asking twice about one path gives two different answers.
  std::string read_error(const fs::path& p, const DropReadHook& hook = {}) {
    try {
      read_create_drop_file(drops, p.string(), hook);
      return "<read>";
    } catch (const DropReadError& e) {
      return e.what();
    }
  }
  void drop(const std::vector<fs::path>& paths) {
    std::vector<std::string> texts;
    for (const auto& p : paths) texts.push_back(p.string());
    drops.register_drop(texts);
  }

  TempDir tmp;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  // Declared after now, which the lambda reads through this. Tests move time forward by adding to
  // now.
  CreateFileDrops drops{[this] { return now; }};
};

TEST(DropMimeTypes, ByExtensionInAnyAsciiCase) {
  struct Case {
    const char* name;
    const char* mime;
    std::uint64_t limit;
  };
  // The limits are 4 MiB for JSON (4 x 1048576 = 4194304) and 32 MiB for images (33554432).
  const Case known[] = {{"w.json", "application/json", 4194304},  {"PHOTO.JPG", "image/jpeg", 33554432},
                        {"a.jpeg", "image/jpeg", 33554432},       {"a.Png", "image/png", 33554432},
                        {"a.webp", "image/webp", 33554432},       {"a.gif", "image/gif", 33554432},
                        {"a.bmp", "image/bmp", 33554432},         {"a.tif", "image/tiff", 33554432},
                        {"a.TIFF", "image/tiff", 33554432}};
  for (const auto& c : known) {
    auto t = mime_type_for_path(fs::path("/d") / c.name);
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(t->mime, c.mime);
    EXPECT_EQ(t->limit, c.limit);
  }
  // A leading dot makes ".png" a bare name without extension, "a." has nothing after its dot, and
  // the last name ends in a byte that is not valid UTF-8.
  for (const char* name : {"a.mp4", "a.txt", ".png", "png", "a.", "a.\xff"})
    EXPECT_FALSE(mime_type_for_path(fs::path("/d") / name)) << name;
}

TEST_F(CreateDropsTest, AJsonFileReadsOnceAsBase64) {
  write_file(tmp / "flow.json", "{}\n");
  drop({tmp / "flow.json"});
  auto content = read_create_drop_file(drops, (tmp / "flow.json").string());
  EXPECT_EQ(content.name, "flow.json");
  EXPECT_EQ(content.mime, "application/json");
  EXPECT_EQ(content.bytes, "{}\n");
  // The three bytes 7B 7D 0A fill exactly four base64 characters, "e30K", so there is no padding.
  EXPECT_EQ(write_drop_file_reply(content), R"({"name":"flow.json","mime":"application/json","bytes":"e30K"})");
  EXPECT_EQ(read_error(tmp / "flow.json"), "Drop this file into the studio before reading it.");
}

TEST_F(CreateDropsTest, ExpiresAfterNinetySecondsOnTheInjectedClock) {
  write_file(tmp / "a.png", "x");
  write_file(tmp / "b.png", "y");
  drop({tmp / "a.png", tmp / "b.png"});
  // Exactly 90 seconds still counts as in time; the extra second below is what expires the drop.
  now += 90s;
  EXPECT_EQ(read_error(tmp / "a.png"), "<read>");
  now += 1s;
  EXPECT_EQ(read_error(tmp / "b.png"), "The file drop expired. Drop the file again.");
  // The expired entry was dropped by the read before, so the second attempt sees a file that was
  // never registered.
  EXPECT_EQ(read_error(tmp / "b.png"), "Drop this file into the studio before reading it.");
}

TEST_F(CreateDropsTest, OnlyQualifyingFilesOfTheLatestDropAreRegistered) {
  std::vector<fs::path> many;
  for (int i = 0; i < 20; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    many.push_back(tmp / (name + ".png"));
    write_file(many.back(), "p");
  }
  drop(many);
  // Index 15 is the sixteenth file. A drop registers at most 16, so index 16 is the first one left
  // out.
  EXPECT_EQ(read_error(many[15]), "<read>");
  EXPECT_EQ(read_error(many[16]), "Drop this file into the studio before reading it.");

  write_file(tmp / "empty.png", "");
  write_file(tmp / "notes.txt", "t");
  fs::create_directory(tmp / "folder.png");
  // The target is a good image, but a link is judged as itself and refused.
  fs::create_symlink(tmp / "f0.png", tmp / "link.png");
  write_file(tmp / "big.json", std::string(4194305, ' '));
  write_file(tmp / "max.json", std::string(4194304, ' '));
  write_file(tmp / "PHOTO.JPG", "j");
  // This drop replaces the first one. f0.png was registered there and never read, and is refused
  // below for that reason alone.
  drop({tmp / "empty.png", tmp / "notes.txt", tmp / "folder.png", tmp / "link.png", tmp / "big.json",
        tmp / "max.json", tmp / "PHOTO.JPG"});
  for (const char* refused : {"f0.png", "empty.png", "notes.txt", "folder.png", "link.png", "big.json"})
    EXPECT_EQ(read_error(tmp / refused), "Drop this file into the studio before reading it.") << refused;
  EXPECT_EQ(read_error(tmp / "max.json"), "<read>");
  auto photo = read_create_drop_file(drops, (tmp / "PHOTO.JPG").string());
  EXPECT_EQ(photo.name, "PHOTO.JPG");
  EXPECT_EQ(photo.mime, "image/jpeg");
}

TEST_F(CreateDropsTest, AnImageAtTheSizeLimitReads) {
  const std::string bytes(33554432, '\x7f');
  write_file(tmp / "full.png", bytes);
  std::string over = bytes;
  over.push_back('x');
  write_file(tmp / "over.png", over);
  drop({tmp / "full.png", tmp / "over.png"});
  EXPECT_EQ(read_create_drop_file(drops, (tmp / "full.png").string()).bytes.size(), 33554432u);
  EXPECT_EQ(read_error(tmp / "over.png"), "Drop this file into the studio before reading it.");
}

TEST_F(CreateDropsTest, AFileThatChangesIsRefusedWithTheTextOfItsChange) {
  // Sets access and modification time to a whole second, so the recorded time is known and a later
  // change cannot fall within the same clock tick.
  auto set_mtime = [](const fs::path& p, long sec) {
    struct timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  const fs::path p = tmp / "pic.png";
  // The time must be set before the drop, because registration records the size and time it finds.
  auto fresh = [&] {
    write_file(p, "abcdef");
    set_mtime(p, 1'000'000);
    drop({p});
  };

  fresh();
  set_mtime(p, 2'000'000);
  EXPECT_EQ(read_error(p), "The dropped file changed. Drop it again.");

  fresh();
  write_file(p, "abcdefgh");
  // Puts the old time back, so only the size (8 bytes instead of 6) gives the change away.
  set_mtime(p, 1'000'000);
  EXPECT_EQ(read_error(p), "The dropped file changed. Drop it again.");

  // Rewritten with the same length while being read: the size is right, the time is not.
  fresh();
  EXPECT_EQ(read_error(p, [&] { write_file(p, "ABCDEF"); }), "The dropped file changed while being read. Drop it again.");

  // Grown while being read: more bytes than recorded.
  fresh();
  EXPECT_EQ(read_error(p, [&] { write_file(p, "abcdefg"); }), "The dropped file changed or exceeds its size limit.");

  // Another file put in its place (same name, size and time).
  fresh();
  write_file(tmp / "swap.png", "zzzzzz");
  set_mtime(tmp / "swap.png", 1'000'000);
  // The rename keeps the time of swap.png, and its six bytes match the recorded size, so only the
  // identity of the file differs.
  fs::rename(tmp / "swap.png", p);
  EXPECT_EQ(read_error(p), "The dropped file changed. Drop it again.");

  fresh();
  fs::remove(p);
  EXPECT_EQ(read_error(p), "The dropped file changed. Drop it again.");
}

TEST(DropEvent, PayloadCarriesEveryPathAndAFinitePosition) {
  // JSON has no NaN, so y becomes null. The payload also names /b.txt, although a text file could
  // not be read through a drop.
  EXPECT_EQ(drop_event_payload({"/a.png", "/b.txt"}, 12.5, std::nan("")),
            R"({"paths":["/a.png","/b.txt"],"position":{"x":12.5,"y":null}})");
}

}  // namespace
}  // namespace tessara::services
