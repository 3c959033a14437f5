/*
 * Feeds hand-built LADA archives to extract_lada_packages and checks either the tree it unpacks or
 * the text it refuses with; nullopt from the extractor means success. Most tests go through
 * ExtractBed, which writes raw tar entries into a zstd file and unpacks them into its own staging
 * folder. The entry limit, the cancel and the GNU tar tests make their stream themselves, because
 * they need repeated frames, a paced pipe or the output of the real tar program. Refusal texts are
 * compared literally or by prefix, so rewording one in the extractor breaks these tests.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "addons/lada_install/lada_extract.h"
#include "platform/process.h"
#include "support/raw_tar.h"
#include "support/test_env.h"

namespace tessara::addons {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessara::testing::RawTar;
using tessara::testing::RawTarHeader;
using tessara::testing::read_file;
using tessara::testing::TempDir;
using tessara::testing::write_tar_zst;

// Forbidden entry types and repeated files share this one text, so a case expecting it proves a
// refusal but not which of the rules caused it.
constexpr const char* kUnsafe = "LADA package contains links, special files, or duplicate entries";

// The fixed seed gives the same bytes on each run. Random bytes hardly compress, and CutStreams
// needs that for its cut to land inside the file's data.
std::string random_bytes(std::size_t n) {
  std::mt19937_64 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Staging is derived from tmp, so tmp has to be declared first. Each bed has its own folder and
// cancel flag, which keeps tests and table cases apart.
struct ExtractBed {
  TempDir tmp;
  fs::path staging = tmp / "staging";
  std::atomic<bool> cancelled{false};

  // The key names the archive file and also selects the layer its paths must lie in, so two calls
  // with one key in the same bed use the same path. Builders add entries only, since the end
  // marker is appended here. The default installed size is 1 GiB, far above what the small
  // archives hold.
  LadaPackageArchive archive(const std::string& key, const std::function<void(RawTar&)>& build,
                             std::uint64_t installed_size = 1 << 30) {
    const fs::path path = tmp / (key + ".tar.zst");
    write_tar_zst(path, [&](RawTar& t) {
      build(t);
      t.end();
    });
    return {key, path, installed_size, lada_package_layer(key)};
  }
  std::optional<std::string> extract(const std::vector<LadaPackageArchive>& archives) {
    return extract_lada_packages(archives, staging, cancelled);
  }
};

// The layer has to match a whole first component, so models2 and model both fail for models.
// Doubled slashes, inner "." steps and a trailing slash are folded away. A ".." is refused
// wherever it stands, even in runtime/x/.., which would resolve to the layer folder itself, and so
// is a leading "./".
TEST(LadaExtract, LayerRule) {
  struct Case {
    const char* path;
    const char* layer;
    std::optional<std::string> relative;
  };
  const std::vector<Case> cases = {
      {"runtime/bin/tool", "runtime", "runtime/bin/tool"},
      {"runtime//x/", "runtime", "runtime/x"},
      {"runtime/./x", "runtime", "runtime/x"},
      {"runtime/", "runtime", "runtime"},
      {"runtime/bin/tool", "models", std::nullopt},
      {"runtime/../x", "runtime", std::nullopt},
      {"runtime/x/..", "runtime", std::nullopt},
      {"/runtime/x", "runtime", std::nullopt},
      {"./runtime/x", "runtime", std::nullopt},
      {"models2/x", "models", std::nullopt},
      {"model", "models", std::nullopt},
      {"", "runtime", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lada_layer_path(c.path, c.layer), c.relative) << c.path << " in " << c.layer;
}

// Covers the different places where tar can keep a name or a size, then checks that three packages
// unpacked in turn share one staging tree.
TEST(LadaExtract, HeaderFormsAndPlacement) {
  ExtractBed bed;
  // 8 + 150 + 5 = 163 characters, too long for the 100-byte name field. The ustar prefix field
  // cannot help either: it holds 155 bytes and the part before /tool takes 158.
  const std::string long_path = "runtime/" + std::string(150, 'l') + "/tool";
  auto common = bed.archive("linux_x86_64_common", [&](RawTar& t) {
    t.folder("runtime/");
    t.file("runtime/bin/tool", "tool bytes", 0755);
    // Prefix and name are joined with a slash, giving runtime/deep/prefixed. The name alone would
    // lie outside the runtime layer.
    t.entry({"prefixed", '0', 3, 0644, "runtime/deep"}, "pre");
    // A long name applies to the entry after it and replaces that entry's own name, which would be
    // refused as outside the layer if it were used.
    t.long_name(long_path);
    t.entry({"cut-short-name", '0', 4}, "long");
    // The pax path wins over the header's name in the same way, and the unrelated mtime record
    // must not get in the way.
    t.pax({{"path", "runtime/pax/named"}, {"mtime", "1.5"}});
    t.entry({"ignored", '0', 2}, "px");
    // The header says 0 bytes and the pax record says 5. If the header won, the block holding
    // "sized" would be taken for the next header and fail its checksum.
    t.pax({{"size", "5"}});
    t.entry({"runtime/pax-size", '0', 0}, "sized");
    // The size is stored as a binary number instead of octal digits, the form tar uses for sizes
    // too big for the octal field.
    RawTarHeader big{"runtime/base256", 0, 6};
    big.base256_size = true;
    t.entry(big, "b256!!");  // type NUL: a plain file
    t.file("runtime/shared", "common");
  });
  // The same path in a later package replaces the earlier file. Only a repeat within one archive
  // counts as a duplicate, as the "file twice" case below shows.
  auto backend = bed.archive("linux_x86_64_cuda", [](RawTar& t) { t.file("runtime/shared", "backend wins"); });
  auto models = bed.archive("model_bundle", [](RawTar& t) {
    t.folder("models/");
    t.folder("models/");  // a repeated folder is harmless
    t.file("models/m.pt", "weights");
  });
  // The order of the list decides who wins: the backend's runtime/shared replaces the common one
  // because it is unpacked second.
  ASSERT_EQ(bed.extract({common, backend, models}), std::nullopt);
  const fs::path s = bed.staging;
  EXPECT_EQ(read_file(s / "runtime/bin/tool"), "tool bytes");
  EXPECT_EQ(read_file(s / "runtime/deep/prefixed"), "pre");
  EXPECT_EQ(read_file(s / long_path), "long");
  EXPECT_EQ(read_file(s / "runtime/pax/named"), "px");
  EXPECT_EQ(read_file(s / "runtime/pax-size"), "sized");
  EXPECT_EQ(read_file(s / "runtime/base256"), "b256!!");
  EXPECT_EQ(read_file(s / "runtime/shared"), "backend wins");
  EXPECT_EQ(read_file(s / "models/m.pt"), "weights");
  EXPECT_EQ(fs::status(s / "runtime/bin/tool").permissions(), static_cast<fs::perms>(0755));
  // Asks the system whether the tool can be executed, beyond comparing mode bits. The path is
  // relative, so it is found only through cwd.
  platform::ProcessOptions run;
  run.argv = {"/bin/sh", "-c", "test -x runtime/bin/tool"};
  run.cwd = s;
  EXPECT_TRUE(platform::run_process(run).success());
}

// Each case packs one archive that breaks a single rule and gets a fresh bed, so files from an
// earlier case cannot cause or hide a refusal.
TEST(LadaExtract, RefusedArchives) {
  struct Case {
    const char* name;
    const char* key;
    std::function<void(RawTar&)> build;
    std::string message;  // a trailing "*" matches any rest
  };
  // 1,048,577 bytes, one more than a mebibyte, so the pax record and the long name built from it
  // are both over the limit.
  const std::string over_a_mebibyte(1024 * 1024 + 1, 'p');
  const std::vector<Case> cases = {
      {"runtime path in the model bundle", "model_bundle", [](RawTar& t) { t.file("runtime/bin/tool", "x"); },
       "LADA package contains a path outside its models layer"},
      {"parent step", "linux_x86_64_common", [](RawTar& t) { t.file("runtime/../x", "x"); },
       "LADA package contains a path outside its runtime layer"},
      {"absolute", "linux_x86_64_common", [](RawTar& t) { t.file("/runtime/x", "x"); },
       "LADA package contains a path outside its runtime layer"},
      {"dot first", "linux_x86_64_common", [](RawTar& t) { t.file("./runtime/x", "x"); },
       "LADA package contains a path outside its runtime layer"},
      {"sibling layer name", "model_bundle", [](RawTar& t) { t.file("models2/x", "x"); },
       "LADA package contains a path outside its models layer"},
      {"symbolic link", "linux_x86_64_common", [](RawTar& t) { t.entry({"runtime/link", '2'}, {}); }, kUnsafe},
      {"hard link", "linux_x86_64_common",
       [](RawTar& t) {
         // An ordinary file comes first, so the refusal has to come from the link entry after it.
         t.file("runtime/a", "x");
         t.entry({"runtime/b", '1'}, {});
       },
       kUnsafe},
      {"character device", "linux_x86_64_common", [](RawTar& t) { t.entry({"runtime/c", '3'}, {}); }, kUnsafe},
      {"block device", "linux_x86_64_common", [](RawTar& t) { t.entry({"runtime/b", '4'}, {}); }, kUnsafe},
      {"fifo", "linux_x86_64_common", [](RawTar& t) { t.entry({"runtime/f", '6'}, {}); }, kUnsafe},
      {"contiguous file", "linux_x86_64_common", [](RawTar& t) { t.entry({"runtime/c", '7', 2}, "cc"); }, kUnsafe},
      {"GNU sparse file", "linux_x86_64_common",
       [](RawTar& t) {
         // The sparse type letter is a GNU extension, so the header is marked with the GNU magic
         // to make it a genuine one.
         RawTarHeader h{"runtime/s", 'S', 0};
         h.gnu_magic = true;
         t.entry(h, {});
       },
       kUnsafe},
      {"pax sparse file", "linux_x86_64_common",
       [](RawTar& t) {
         // The entry that follows is an ordinary file by its type. Only these pax keys mark it as
         // sparse, so checking the type letter alone would let it through.
         t.pax({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}});
         t.file("runtime/s", "x");
       },
       kUnsafe},
      {"pax global header", "linux_x86_64_common", [](RawTar& t) { t.pax({{"comment", "hi"}}, 'g', "runtime/GlobalHead"); }, kUnsafe},
      {"file twice", "linux_x86_64_common",
       [](RawTar& t) {
         // Both names fold to runtime/x, so duplicates have to be looked for after the path is
         // normalised, not in the raw names.
         t.file("runtime/x", "1");
         t.file("runtime//x", "2");
       },
       kUnsafe},
      {"damaged checksum", "linux_x86_64_common",
       [](RawTar& t) {
         RawTarHeader h{"runtime/x", '0', 0};
         h.bad_checksum = true;
         t.entry(h, {});
       },
       "Failed to read LADA package: *"},
      {"pax record over a mebibyte", "linux_x86_64_common",
       [&](RawTar& t) {
         t.pax({{"comment", over_a_mebibyte}});
         t.file("runtime/x", "1");
       },
       "Failed to read LADA package: *"},
      {"long name over a mebibyte", "linux_x86_64_common",
       [&](RawTar& t) {
         t.long_name("runtime/" + over_a_mebibyte);
         t.file("x", "1");
       },
       "Failed to read LADA package: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExtractBed bed;
    auto failure = bed.extract({bed.archive(c.key, c.build)});
    // Stops the test here on an unexpected success, since the lines below dereference the failure.
    ASSERT_TRUE(failure);
    // A starred message is compared without its last character. Searching backwards from position
    // 0 can match only at the very start, so this is a starts-with test.
    if (c.message.back() == '*')
      EXPECT_EQ(failure->rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << *failure;
    else
      EXPECT_EQ(*failure, c.message);
  }
}

// The files hold 5 + 3 = 8 bytes and the folder adds nothing. A declared size of 8 therefore
// passes, while with 7 the first file fits and the second would bring the total to 8.
TEST(LadaExtract, InstalledSizeIsCheckedBeforeWriting) {
  ExtractBed bed;
  auto build = [](RawTar& t) {
    t.file("runtime/a", "12345");
    t.folder("runtime/d/");
    t.file("runtime/b", "678");
  };
  EXPECT_EQ(bed.extract({bed.archive("linux_x86_64_common", build, 8)}), std::nullopt);
  // Without this, runtime/b from the successful run would still be there and the check that it was
  // not written would fail.
  fs::remove_all(bed.staging);
  EXPECT_EQ(bed.extract({bed.archive("linux_x86_64_common", build, 7)}),
            "LADA package exceeded its declared installed size");
  // The file that fitted stays behind: a failed extraction does not clear staging, so that is left
  // to the caller.
  EXPECT_TRUE(fs::exists(bed.staging / "runtime/a"));
  EXPECT_FALSE(fs::exists(bed.staging / "runtime/b"));
  // Sizes near the top of 64 bits must not wrap around the check.
  ExtractBed wrap;
  // One byte is already counted when the second file claims 18,446,744,073,709,551,615. A plain
  // 64-bit sum would wrap to 0 and look well below the limit of 100.
  auto huge = wrap.archive("linux_x86_64_common", [](RawTar& t) {
    t.file("runtime/a", "1");
    t.pax({{"size", "18446744073709551615"}});
    t.entry({"runtime/b", '0', 0}, {});
  }, 100);
  EXPECT_EQ(wrap.extract({huge}), "LADA package exceeded its declared installed size");
}

// 04755 must come out as 0755, and 01777 as 0755 too: besides the sticky bit, the write permission
// of group and others is gone. The mask 07777 keeps the special bits in the comparison.
TEST(LadaExtract, SetIdBitsAreDropped) {
  ExtractBed bed;
  auto a = bed.archive("linux_x86_64_common", [](RawTar& t) {
    t.file("runtime/suid", "#!/bin/sh\n", 04755);
    t.file("runtime/sticky", "x", 01777);
  });
  ASSERT_EQ(bed.extract({a}), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat((bed.staging / "runtime/suid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((bed.staging / "runtime/sticky").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Checks both sides of the limit: exactly kLadaEntryLimit entries pass and one more is refused.
// The entries all name the same folder, so repeats count towards the limit although they are
// otherwise harmless.
TEST(LadaExtract, EntryLimit) {
  // zstd frames may follow one another: one frame of 4,096 repeated folder blocks, compressed once
  // and written as often as needed, makes a million entries cost a few kilobytes.
  auto frame_of = [](std::uint64_t blocks, bool end) {
    std::string plain;
    for (std::uint64_t i = 0; i < blocks; ++i) plain += tessara::testing::raw_tar_header({"runtime/", '5'});
    // Two zero blocks of 512 bytes end a tar stream, so only the last frame may carry them. In an
    // earlier frame they would hide the entries after it.
    if (end) plain += std::string(1024, '\0');
    std::string out(ZSTD_compressBound(plain.size()), '\0');
    // The buffer starts at the worst-case size and is cut down to the length ZSTD_compress
    // reports.
    out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 1));
    return out;
  };
  const std::string batch = frame_of(4096, false);
  for (std::uint64_t count : {kLadaEntryLimit, kLadaEntryLimit + 1}) {
    SCOPED_TRACE(count);
    ExtractBed bed;
    const fs::path path = bed.tmp / "many.tar.zst";
    {
      // The surrounding block closes the stream, which flushes the file before extract opens it.
      std::ofstream out(path, std::ios::binary);
      // Whole batches first, then the remainder with the end marker. A count of 10,000 would give
      // 2 batches, or 8,192 entries, and 1,808 in the last frame. With no remainder the last frame
      // still brings the marker.
      for (std::uint64_t i = 0; i < count / 4096; ++i) out << batch;
      out << frame_of(count % 4096, true);
    }
    // An installed size of 0 is enough, because folders add no bytes to it.
    auto failure = bed.extract({{"linux_x86_64_common", path, 0, "runtime"}});
    if (count == kLadaEntryLimit)
      EXPECT_EQ(failure, std::nullopt);
    else
      EXPECT_EQ(failure, "LADA package contains too many entries");
  }
}

// The prefix tells where the stream broke: inside a file's data, elsewhere in the archive, or
// before it could be opened.
TEST(LadaExtract, CutStreams) {
  ExtractBed bed;
  // Three mebibytes of noise stay about that long when compressed, so half of the archive ends in
  // the middle of the file.
  const std::string noise = random_bytes(3 * 1024 * 1024);
  auto inside = bed.archive("linux_x86_64_common", [&](RawTar& t) { t.file("runtime/noise", noise); });
  fs::resize_file(inside.archive, fs::file_size(inside.archive) / 2);
  auto failure = bed.extract({inside});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->rfind("Failed to extract LADA package: ", 0), 0u) << *failure;

  auto between = bed.archive("linux_x86_64_cuda", [&](RawTar& t) { t.file("runtime/small", "x"); });
  // Losing the last four bytes leaves the zstd frame incomplete, and this is reported with the
  // read text rather than the extract text.
  fs::resize_file(between.archive, fs::file_size(between.archive) - 4);
  failure = bed.extract({between});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->rfind("Failed to read LADA package: ", 0), 0u) << *failure;

  // If extract unexpectedly succeeded, value_or gives an empty string, which has no such prefix,
  // so the check fails cleanly.
  EXPECT_EQ(bed.extract({{"model_bundle", bed.tmp / "absent.tar.zst", 10, "models"}}).value_or("").rfind(
                "Failed to open LADA package: ", 0),
            0u);
}

// The archive arrives through a FIFO, so the test decides how much of the file's data exists when
// the cancel comes: three pieces are written, then the flag is set, then the rest is sent.
TEST(LadaExtract, CancelInsideAFileStopsWithinOnePiece) {
  ExtractBed bed;
  const fs::path fifo = bed.tmp / "pipe.tar.zst";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::optional<std::string> failure;
  // Extraction needs its own thread because opening a FIFO waits for the other end. The result is
  // written there, so it may be read only after the join.
  std::thread job([&] { failure = bed.extract({{"linux_x86_64_common", fifo, 1 << 30, "runtime"}}); });

  // The header promises 64 pieces but only three follow at first, so the extractor is still inside
  // the file when the cancel comes.
  const std::uint64_t total = 64 * kLadaCopyPiece;
  const std::string head =
      tessara::testing::raw_tar_header({"runtime/big", '0', total}) + std::string(3 * kLadaCopyPiece, '\0');
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::vector<char> out(ZSTD_compressBound(head.size()) + 1024);
  // Both calls share one context, so their output forms a single zstd frame. Flush makes what was
  // passed so far decodable without ending the frame; the later call ends it.
  auto compress = [&](std::string_view data, ZSTD_EndDirective mode) {
    std::string bytes;
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    for (;;) {
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx, &o, &in, mode);
      bytes.append(out.data(), o.pos);
      // A return of 0 means nothing is left in the encoder's buffers. Stopping on consumed input
      // alone could hold back the end of the third piece.
      if (left == 0 && in.pos == in.size) break;
    }
    return bytes;
  };
  // Waits here until the extractor has opened the pipe for reading.
  const int fd = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  auto send = [fd](const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t w = ::write(fd, bytes.data() + at, bytes.size() - at);
      ASSERT_GT(w, 0);
      at += static_cast<std::size_t>(w);
    }
  };
  send(compress(head, ZSTD_e_flush));
  const fs::path big = bed.staging / "runtime/big";
  // Waits up to 6,000 times 10 ms, one minute, until exactly three pieces are on disk. While the
  // file does not exist yet, file_size returns its error value, which does not match.
  for (int i = 0; i < 6000; ++i) {
    std::error_code ec;
    if (fs::file_size(big, ec) == 3 * kLadaCopyPiece) break;
    std::this_thread::sleep_for(10ms);
  }
  bed.cancelled = true;
  // Once it sees the cancel the reader closes the pipe, so the rest may not all go in: a write to
  // the closed pipe fails (EPIPE) instead of ending the test process.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  // The 61 missing pieces and the two closing blocks, so without a cancel the archive would be
  // complete and valid.
  const std::string rest = compress(std::string(total - 3 * kLadaCopyPiece, '\0') + std::string(1024, '\0'), ZSTD_e_end);
  for (std::size_t at = 0; at < rest.size();) {
    const ssize_t w = ::write(fd, rest.data() + at, rest.size() - at);
    if (w <= 0) break;
    at += static_cast<std::size_t>(w);
  }
  ::close(fd);
  std::signal(SIGPIPE, previous);
  // The write end is closed by now, so a reader still waiting for data gets end of file instead of
  // holding up the join.
  job.join();
  ZSTD_freeCCtx(cctx);
  EXPECT_EQ(failure, "LADA installation was cancelled");
  // The flag may be seen right after the third piece or, when it came later than that look, after the
  // fourth: never further.
  EXPECT_GE(fs::file_size(big), 3 * kLadaCopyPiece);
  EXPECT_LE(fs::file_size(big), 4 * kLadaCopyPiece);
}

// Checks the reader against archives from the system's tar, which must support zstd, since the
// hand-built headers share the test code's own view of the format.
TEST(LadaExtract, GnuTarOutputUnpacksAlike) {
  ExtractBed bed;
  const fs::path src = bed.tmp / "src";
  // 8 + 120 + 1 + 90 = 219 characters, more than the 100-byte name field holds.
  const std::string deep = "runtime/" + std::string(120, 'd') + "/" + std::string(90, 'e');
  tessara::testing::write_file(src / "runtime/bin/tool", "#!/bin/sh\necho ok\n");
  fs::permissions(src / "runtime/bin/tool", static_cast<fs::perms>(0755));
  tessara::testing::write_file(src / deep, "deep");
  // 300,000 is not a multiple of 512: the last block holds 480 bytes of data and 32 of padding,
  // which must not end up in the file.
  tessara::testing::write_file(src / "runtime/lib/data.bin", random_bytes(300'000));
  const fs::path archive = bed.tmp / "gnu.tar.zst";
  for (const char* format : {"gnu", "pax", "ustar"}) {
    SCOPED_TRACE(format);
    platform::ProcessOptions tar;
    tar.argv = {"tar", "--zstd", std::string("--format=") + format, "-cf", archive.string(), "-C", src.string(),
                "runtime"};
    if (std::string(format) == "ustar") tar.argv.back() = "runtime/bin";  // ustar cannot hold the deep name
    ASSERT_TRUE(platform::run_process(tar).success());
    // Starts each format with an empty staging, so files from the format before cannot satisfy the
    // checks.
    fs::remove_all(bed.staging);
    ASSERT_EQ(bed.extract({{"linux_x86_64_common", archive, 1 << 30, "runtime"}}), std::nullopt);
    EXPECT_EQ(read_file(bed.staging / "runtime/bin/tool"), "#!/bin/sh\necho ok\n");
    EXPECT_EQ(fs::status(bed.staging / "runtime/bin/tool").permissions(), static_cast<fs::perms>(0755));
    // The ustar archive was packed from runtime/bin only, so the other two files are not in it.
    if (std::string(format) != "ustar") {
      EXPECT_EQ(read_file(bed.staging / deep), "deep");
      EXPECT_EQ(read_file(bed.staging / "runtime/lib/data.bin"), read_file(src / "runtime/lib/data.bin"));
    }
  }
}

}  // namespace
}  // namespace tessara::addons
