#include "services/media/video_preview.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "services/media/file_identity.h"
#include "services/media/image_decode.h"
#include "support/tool_fakes.h"
#include "support/test_env.h"

namespace tessara::services {
namespace {

namespace fs = std::filesystem;
using tessara::testing::TempDir;

// A ten-second clip with a key frame every second, made once for the suite.
class VideoPreview : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clips_ = new TempDir();
    clip_ = clips_->path() / "clip.mp4";
    ASSERT_TRUE(tessara::testing::cached_ffmpeg(
        {"-f", "lavfi", "-i", "testsrc=duration=10:size=320x240:rate=25", "-g", "25", "-pix_fmt", "yuv420p"}, clip_));
  }
  static void TearDownTestSuite() {
    delete clips_;
    clips_ = nullptr;
  }

  // Runs the real ffmpeg and writes down each argument list.
  PreviewOptions recording_options() {
    PreviewOptions options;
    options.run_ffmpeg = [this](const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
      {
        std::lock_guard lock(mu_);
        runs_.push_back(args);
      }
      return run_media_tool("ffmpeg", args, timeout);
    };
    return options;
  }
  std::vector<std::vector<std::string>> runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

  static TempDir* clips_;
  static fs::path clip_;
  TempDir root_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> runs_;
};

TempDir* VideoPreview::clips_ = nullptr;
fs::path VideoPreview::clip_;

std::vector<std::string> seek_times(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-ss") out.push_back(args[i + 1]);
  return out;
}

TEST_F(VideoPreview, EightFramesFromTheFirstWorkingSourceWithSoftwareRetry) {
  const std::string hash = compute_file_hash(clip_);
  const std::string missing = (root_.path() / "gone.mp4").string();
  generate_video_preview_frames({missing, clip_.string()}, hash, root_.path(), recording_options());

  const auto frames = cached_preview_frames(root_.path(), hash);
  ASSERT_EQ(frames.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(frames[static_cast<std::size_t>(i)], preview_dir(root_.path(), hash) / ("frame_" + std::to_string(i) + ".webp"));
    const Picture p = decode_image_file(frames[static_cast<std::size_t>(i)]);
    EXPECT_EQ(p.width, 400u);
    EXPECT_EQ(p.height, 300u);
  }
  EXPECT_EQ(tessara::testing::read_file(preview_dir(root_.path(), hash) / ".complete"), "complete\n");
  EXPECT_EQ(preview_dir(root_.path(), hash).filename(), hash.substr(0, 16));
  // Only the finished folder is left in previews/: the staging folder was renamed into place.
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(previews_dir(root_.path()))) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{hash.substr(0, 16)});

  // One process per attempt, seeking before each of the eight inputs. Where ffmpeg lists cuda
  // (Debian's does, GPU or not) the first attempt asks for it, fails here, and is repeated without.
  const auto all = runs();
  const std::vector<std::string> times{"0.500", "1.625", "2.750", "3.875", "5.000", "6.125", "7.250", "8.375"};
  const bool lists_cuda = !preview_hwaccel_args().empty();
  ASSERT_EQ(all.size(), lists_cuda ? 2u : 1u);
  if (lists_cuda) {
    const std::vector<std::string> head(all[0].begin(), all[0].begin() + 5);
    EXPECT_EQ(head, (std::vector<std::string>{"-y", "-skip_frame", "nokey", "-hwaccel", "cuda"}));
  }
  const auto& last = all.back();
  EXPECT_EQ(std::vector<std::string>(last.begin(), last.begin() + 4),
            (std::vector<std::string>{"-y", "-skip_frame", "nokey", "-ss"}));
  EXPECT_EQ(std::count(last.begin(), last.end(), "-hwaccel"), 0);
  EXPECT_EQ(seek_times(last), times);
  EXPECT_EQ(std::count(last.begin(), last.end(), clip_.string()), 8);

  // Cached now: a further request starts nothing. Removal takes the folder away.
  generate_video_preview_frames({clip_.string()}, hash, root_.path(), recording_options());
  EXPECT_EQ(runs().size(), all.size());
  remove_video_previews(root_.path(), hash);
  EXPECT_FALSE(fs::exists(preview_dir(root_.path(), hash)));
  EXPECT_TRUE(cached_preview_frames(root_.path(), hash).empty());
}

TEST_F(VideoPreview, ConcurrentRequestsForOneContentStartOneFfmpeg) {
  const std::string hash = compute_file_hash(clip_);
  std::promise<void> second_returned;
  std::shared_future<void> release = second_returned.get_future().share();
  std::atomic<int> starts{0};
  PreviewOptions options;
  options.hwaccel = std::vector<std::string>{};
  options.run_ffmpeg = [&](const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    ++starts;
    release.wait();  // hold the first generation until the second request has come and gone
    return run_media_tool("ffmpeg", args, timeout);
  };

  auto first = std::async(std::launch::async, [&] {
    generate_video_preview_frames({clip_.string()}, hash, root_.path(), options);
  });
  for (int i = 0; i < 20000 && starts.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(starts.load(), 1);
  generate_video_preview_frames({clip_.string()}, hash, root_.path(), options);
  second_returned.set_value();
  first.get();

  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(cached_preview_frames(root_.path(), hash).size(), 8u);
}

}  // namespace
}  // namespace tessara::services
