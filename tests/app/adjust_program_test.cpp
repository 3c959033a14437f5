// The real program killed with SIGKILL while it writes the adjusted copy of a 24-megapixel picture:
// after a restart the picture and its row are the ones from before, and the staged copy is gone.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/json.h"
#include "db/sqlite.h"
#include "services/media/file_identity.h"
#include "support/image_fixtures.h"
#include "support/program_fixture.h"
#include "support/test_env.h"

namespace tessara::app {
namespace {

namespace fs = std::filesystem;
namespace tt = tessara::testing;

// A gradient with light noise, so the PNG encoder has real work (seconds at this size).
services::Picture noisy_gradient(std::uint32_t w, std::uint32_t h) {
  services::Picture p;
  p.width = w;
  p.height = h;
  p.channels = 3;
  p.pixels.resize(p.row_bytes() * h);
  std::uint32_t seed = 12345;
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        seed = seed * 1664525u + 1013904223u;
        p.pixels[i++] = static_cast<std::uint8_t>((x * 255 / w + y * 255 / h * c / 2 + (seed >> 29)) & 0xff);
      }
  return p;
}

std::optional<core::Json> listed(std::uint16_t port, const fs::path& path) {
  const auto r = tt::http(port, "GET", "/api/images");
  if (r.status != 200) return std::nullopt;
  const auto j = core::Json::parse(r.body, nullptr, false);
  if (!j.is_object() || !j.contains("images")) return std::nullopt;
  for (const auto& i : j["images"])
    if (i.value("file_path", core::Json()).is_string() && i["file_path"].get<std::string>() == path.string()) return i;
  return std::nullopt;
}

std::optional<fs::path> staged_file(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(".tessara-adjust-", 0) == 0 && it->file_size(ec) > 0) return it->path();
  }
  return std::nullopt;
}

TEST(AdjustProgram, KilledWhileWritingTheStagedFileKeepsTheOriginal) {
  ASSERT_TRUE(fs::exists(tt::program_path())) << "program not built: " << tt::program_path();
  tt::TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path folder = tmp / "photos";
  fs::create_directories(folder);
  const fs::path picture = folder / "big.png";
  tt::write_picture(picture, noisy_gradient(6000, 4000));
  const std::string original = tt::read_file(picture);

  auto program = std::make_unique<tt::Program>(data, tt::free_port());
  ASSERT_TRUE(program->ready()) << program->output();
  const auto created = tt::http(program->port(), "POST", "/api/directories",
                                core::Json{{"path", folder.string()}, {"name", "Photos"}}.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const auto directory_id = core::Json::parse(created.body)["id"].get<std::int64_t>();
  const fs::path live = fs::canonical(folder) / "big.png";
  // A 24 MP import (hash, dimensions, thumbnail) on a busy machine: a generous bound.
  ASSERT_TRUE(tt::eventually([&] { return listed(program->port(), live).has_value(); }, std::chrono::minutes(5)))
      << program->output();
  const core::Json item = *listed(program->port(), live);
  const auto id = item["id"].get<std::int64_t>();
  const std::string hash = item["file_hash"];
  const fs::path db_path = data / "directories" / (std::to_string(directory_id) + ".db");
  auto row = [&] {
    auto db = db::Connection::open(db_path, db::OpenMode::ReadOnly);
    db.exec("PRAGMA busy_timeout = 10000");
    return db.query_optional<std::string>("SELECT file_hash || '|' || filename || '|' || width FROM images WHERE id = ?1",
                                          id);
  };
  const auto row_before = row();
  ASSERT_TRUE(row_before.has_value());

  const std::string target = "/api/images/" + std::to_string(id) + "/adjust?directory_id=" +
                             std::to_string(directory_id) + "&library_id=primary";
  const std::string body = core::Json{{"brightness", 25}, {"expected_file_hash", hash}}.dump();
  auto reply = std::async(std::launch::async, [port = program->port(), target, body] {
    return tt::http(port, "POST", target, body, std::chrono::minutes(5));
  });
  // The decode and the transform come first; the staged file then grows while the encoder runs.
  ASSERT_TRUE(tt::eventually([&] { return staged_file(folder).has_value(); }, std::chrono::minutes(5),
                             std::chrono::milliseconds(2)))
      << program->output();
  const fs::path staged = *staged_file(folder);
  program->stop(SIGKILL);
  EXPECT_EQ(reply.get().status, 0);  // no answer: the program died
  ASSERT_TRUE(fs::exists(staged));

  EXPECT_EQ(tt::read_file(live), original);
  EXPECT_EQ(row(), row_before);
  program = std::make_unique<tt::Program>(data, tt::free_port());
  ASSERT_TRUE(program->ready()) << program->output();
  const auto after = listed(program->port(), live);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ((*after)["file_hash"], hash);
  EXPECT_EQ(services::compute_file_hash(live), hash);
  EXPECT_EQ(tt::read_file(live), original);
  EXPECT_EQ(row(), row_before);
  // The staged file the killed program left beside the picture is swept at the start.
  EXPECT_TRUE(tt::eventually([&] { return !fs::exists(staged); }, std::chrono::minutes(2))) << program->output();
}

}  // namespace
}  // namespace tessara::app
