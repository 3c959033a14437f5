// Safe tag-file access on real folders, on ext4 (/tmp) and on tmpfs (/dev/shm): the read's
// refusals, the atomic write and the restoration, with single system calls made to fail (or to
// let another writer in) through the step seams.
#include <atomic>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "services/tag_files/sidecar_files.h"
#include "support/test_env.h"

namespace tessara::services::tag_files {
namespace {

namespace fs = std::filesystem;
using platform::DirSteps;
using tessara::testing::read_file;
using tessara::testing::write_file;

// A registered folder on one file system, removed afterwards.
class Root {
 public:
  // canonical() resolves any link in the parent's own path, so the links a test meets are the ones
  // it makes itself, and the paths it expects in messages match.
  explicit Root(const fs::path& parent) {
    // mkdtemp writes the chosen name over the six X characters in place, so the template has to be
    // a mutable string.
    std::string templ = (parent / "tessara-tagfiles-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    base_ = fs::canonical(templ);
    fs::create_directories(base_ / "root");
    fs::create_directories(base_ / "outside");
  }
  // The error_code overload keeps a failed clean-up from throwing out of the destructor, which
  // would end the whole test program.
  ~Root() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path root() const { return base_ / "root"; }
  fs::path outside() const { return base_ / "outside"; }

 private:
  fs::path base_;
};

// The first entry follows TMPDIR, and the second must exist and be writable, or Root's constructor
// throws and the test stops there.
std::vector<fs::path> file_systems() { return {fs::temp_directory_path(), "/dev/shm"}; }

// Builds a group by hand instead of planning one. Each root becomes one target for the same file,
// numbered from 1, so two roots stand for two items that share a tag file and each have their own
// folder to satisfy.
StemGroup group_of(const fs::path& sidecar, std::vector<fs::path> roots) {
  StemGroup g;
  g.sidecar_path = sidecar;
  std::int64_t id = 0;
  for (auto& r : roots) g.targets.push_back(MediaTarget{"primary", sidecar.string(), 1, ++id, r});
  return g;
}

// Flattens a read into one string so that a table can hold the expected outcome. A successful read
// shows only its byte count: "cat, dog\n" gives "Read 9".
std::string describe(const SidecarRead& r) {
  switch (r.kind) {
    case SidecarRead::Kind::Missing: return "Missing";
    case SidecarRead::Kind::Read: return "Read " + std::to_string(r.snapshot.bytes.size());
    case SidecarRead::Kind::Failed: return "Failed " + r.message;
  }
  return "";
}

// rfind with position 0 can match only at the start of the name, so this is a prefix test. An
// empty result after a failed write shows that its temporary file was removed.
std::vector<std::string> temp_names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().rfind(".tmp", 0) == 0) out.push_back(e.path().filename().string());
  }
  return out;
}

// Drops the bool that write_sidecar_atomic returns, so "no error" covers both a file that was
// written and one that was kept. Only IoError becomes text; another exception type escapes and
// fails the test.
std::string write_error(const fs::path& root, const fs::path& target, const std::string& bytes, bool overwrite,
                        const FileStamp& stamp, const DirSteps& steps = platform::real_dir_steps()) {
  try {
    write_sidecar_atomic(root, target, bytes, overwrite, stamp, steps);
  } catch (const platform::IoError& e) {
    return e.what();
  }
  return "no error";
}

// Here nullopt means that the caller remembers no content, which is different from an empty
// string, a valid content for a tag file.
std::string restore_error(const fs::path& root, const fs::path& claim, const fs::path& stem,
                          const std::optional<std::string>& bytes, const DirSteps& steps = platform::real_dir_steps()) {
  try {
    restore_claimed_sidecar(root, claim, stem, bytes, steps);
  } catch (const platform::IoError& e) {
    return e.what();
  }
  return "no error";
}

TEST(SidecarFiles, ReadOutcomesOnRealFolders) {
  for (const fs::path& fsys : file_systems()) {
    Root r(fsys);
    const fs::path root = r.root();
    fs::create_directories(root / "sub");
    fs::create_directories(root / "real");
    write_file(root / "sub" / "a.txt", "cat, dog\n");
    write_file(root / "real" / "b.txt", "x");
    write_file(r.outside() / "c.txt", "outside");
    fs::create_symlink(root / "sub" / "a.txt", root / "sub" / "link.txt");
    fs::create_directory_symlink(root / "real", root / "linked");
    fs::create_directories(root / "sub" / "folder.txt");
    // A plain open of a FIFO for reading blocks until a writer appears. None does here, so a read
    // that opened it that way would hang instead of returning the refusal expected below.
    ASSERT_EQ(::mkfifo((root / "sub" / "fifo.txt").c_str(), 0644), 0);
    // 1,048,576 bytes is the largest size accepted. The next file is one byte longer and must be
    // refused, which pins the limit from both sides.
    write_file(root / "sub" / "max.txt", std::string(1048576, 'a'));
    write_file(root / "sub" / "over.txt", std::string(1048577, 'a'));

    // A missing file is reported as Missing even when its path lies outside the root, as the last
    // case shows; the containment refusal is seen only for a file that exists. A link as the last
    // part of the path and a link among its folders give different messages.
    struct Case {
      fs::path path;
      std::string expected;
    } cases[] = {
        {root / "sub" / "a.txt", "Read 9"},
        {root / "sub" / "none.txt", "Missing"},
        {root / "gone" / "none.txt", "Missing"},
        {root / "sub" / "link.txt", "Failed Could not open sidecar safely: sidecar is a symlink"},
        {root / "sub" / "folder.txt", "Failed Sidecar must be a regular non-symlink file"},
        {root / "sub" / "fifo.txt", "Failed Sidecar must be a regular non-symlink file"},
        {root / "sub" / "max.txt", "Read 1048576"},
        {root / "sub" / "over.txt", "Failed Sidecar exceeds the 1048576-byte limit"},
        {root / "linked" / "b.txt",
         "Failed " + (root / "linked" / "b.txt").string() +
             " is reached through a symbolic link; tag files are read and written only in real folders"},
        {root / "sub" / ".." / ".." / "outside" / "c.txt", "Failed Sidecar path escapes a registered directory"},
        {r.outside() / "none.txt", "Missing"},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(describe(read_sidecar_safely(group_of(c.path, {root}))), c.expected) << c.path;
    }

    SidecarRead ok = read_sidecar_safely(group_of(root / "sub" / "a.txt", {root}));
    EXPECT_EQ(ok.snapshot.bytes, "cat, dog\n");
    // Nothing has touched the file since the read, so a stamp taken from the path now must equal
    // the one delivered with the bytes. Later change checks depend on that equality.
    EXPECT_TRUE(ok.snapshot.stamp == path_stamp(root / "sub" / "a.txt"));

    // A second target whose registered folder does not hold the file.
    EXPECT_EQ(describe(read_sidecar_safely(group_of(root / "sub" / "a.txt", {root, r.outside()}))),
              "Failed Sidecar path escapes a registered directory");
    // Nested registered folders both hold it.
    EXPECT_EQ(describe(read_sidecar_safely(group_of(root / "sub" / "a.txt", {root / "sub", root}))), "Read 9");
  }
}

// Both halves change the disk between two steps of a read. The first swaps a parent folder after
// planning, and the second rewrites the file after it has been opened.
TEST(SidecarFiles, ReadRefusesAFolderSwappedForALinkAndAFileChangedWhileOpened) {
  for (const fs::path& fsys : file_systems()) {
    Root r(fsys);
    const fs::path root = r.root();
    fs::create_directories(root / "sub");
    write_file(root / "sub" / "a.txt", "inside");
    // The group holds plain paths, so it doesn't notice that the folder behind them is exchanged
    // afterwards. The read has to find that out itself.
    const StemGroup planned = group_of(root / "sub" / "a.txt", {root});
    // After planning, the folder is replaced by a link to a folder outside holding the same name.
    fs::rename(root / "sub", root / "sub.old");
    write_file(r.outside() / "a.txt", "outside");
    fs::create_directory_symlink(r.outside(), root / "sub");
    DirSteps counting = platform::real_dir_steps();
    int file_opens = 0;
    // Counts the calls and passes them on unchanged, so the read behaves as usual apart from the
    // counter.
    counting.open_at = [&](int dir, const char* name, int flags, mode_t mode) {
      ++file_opens;
      return platform::real_dir_steps().open_at(dir, name, flags, mode);
    };
    EXPECT_EQ(describe(read_sidecar_safely(planned, counting)),
              "Failed " + (root / "sub" / "a.txt").string() +
                  " is reached through a symbolic link; tag files are read and written only in real folders");
    // Zero calls shows that the link was refused before the file name was opened, so the outside
    // file of the same name wasn't touched through this step.
    EXPECT_EQ(file_opens, 0);

    // Rewritten between the open and the second look at the path.
    write_file(root / "sub.old" / "b.txt", "one");
    DirSteps racing = platform::real_dir_steps();
    // The order matters: the real stat runs first and still sees 3 bytes, then the file grows to
    // 7. With the write first, both looks would see the same file and nothing would be detected.
    // The differing sizes also avoid relying on clock resolution.
    racing.stat_fd = [&](int fd, struct stat& st) {
      int res = platform::real_dir_steps().stat_fd(fd, st);
      write_file(root / "sub.old" / "b.txt", "one two");
      return res;
    };
    EXPECT_EQ(describe(read_sidecar_safely(group_of(root / "sub.old" / "b.txt", {root}), racing)),
              "Failed Sidecar changed or became a symlink while it was opened");
  }
}

// The blocks share one folder and build on each other, so old.txt still holds "new\n" near the
// end. Each call takes a new path_stamp(dir), because creating or renaming an entry alters the
// folder's time and an earlier stamp would be refused.
TEST(SidecarFiles, WritesWholeFilesAndKeepsWhatItMustNotReplace) {
  for (const fs::path& fsys : file_systems()) {
    Root r(fsys);
    const fs::path root = r.root();
    const fs::path dir = root / "d";
    fs::create_directories(dir);
    write_file(dir / "old.txt", "old");

    // The result is true when the name was taken and its file was left alone, and false when the
    // new bytes landed.
    EXPECT_TRUE(write_sidecar_atomic(root, dir / "old.txt", "new\n", false, path_stamp(dir)));
    EXPECT_EQ(read_file(dir / "old.txt"), "old");
    EXPECT_FALSE(write_sidecar_atomic(root, dir / "old.txt", "new\n", true, path_stamp(dir)));
    EXPECT_EQ(read_file(dir / "old.txt"), "new\n");
    EXPECT_FALSE(write_sidecar_atomic(root, dir / "fresh.txt", "a, b\n", false, path_stamp(dir)));
    EXPECT_EQ(read_file(dir / "fresh.txt"), "a, b\n");
    // Empty content still has to create a file; it isn't treated as nothing to write.
    EXPECT_FALSE(write_sidecar_atomic(root, dir / "empty.txt", "", false, path_stamp(dir)));
    EXPECT_EQ(read_file(dir / "empty.txt"), "");

    // The folder's time changed after the caller validated it.
    const FileStamp seen = path_stamp(dir);
    // UTIME_OMIT leaves the access time alone, and the modification time becomes 1000 seconds and
    // 5 nanoseconds. Setting it outright makes the change certain without a sleep.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
    EXPECT_EQ(write_error(root, dir / "x.txt", "x", false, seen), "sidecar directory changed after validation");
    EXPECT_FALSE(fs::exists(dir / "x.txt"));

    // Another writer takes the name right before the move.
    DirSteps racing = platform::real_dir_steps();
    // The other file is created before the real rename runs, so the rename finds the name taken.
    // The write must then answer true, just as if the file had been there from the start.
    racing.rename_no_replace = [&](int d, const char* from, const char* to) {
      write_file(dir / to, "theirs");
      return platform::real_dir_steps().rename_no_replace(d, from, to);
    };
    EXPECT_TRUE(write_sidecar_atomic(root, dir / "raced.txt", "mine", false, path_stamp(dir), racing));
    EXPECT_EQ(read_file(dir / "raced.txt"), "theirs");

    // A file system without RENAME_NOREPLACE: link and unlink, still never replacing.
    DirSteps no_flag = platform::real_dir_steps();
    // The steps report failure as a negative errno value, as the kernel does, so a seam returns
    // -EINVAL and doesn't set errno.
    no_flag.rename_no_replace = [](int, const char*, const char*) { return -EINVAL; };
    EXPECT_FALSE(write_sidecar_atomic(root, dir / "linked.txt", "via link", false, path_stamp(dir), no_flag));
    EXPECT_EQ(read_file(dir / "linked.txt"), "via link");
    // The fallback has to notice a taken name as well: link fails when the name exists, so this
    // second write reports the file as kept.
    EXPECT_TRUE(write_sidecar_atomic(root, dir / "linked.txt", "again", false, path_stamp(dir), no_flag));

    // Every name taken: 65,536 attempts, re-seeded once, before the fourth.
    DirSteps crowded = platform::real_dir_steps();
    std::vector<std::string> tried;
    int reseeded_after = -1;
    // Answers that each name exists without creating anything, so the loop runs to its limit and
    // leaves nothing on disk.
    crowded.open_at = [&](int, const char* name, int, mode_t) {
      tried.emplace_back(name);
      return -EEXIST;
    };
    // Stores how many names had been tried at the latest call. A later re-seed would overwrite the
    // 3 checked below, so that check also rules out a second one.
    crowded.random = [&](void* buf, std::size_t n) {
      reseeded_after = static_cast<int>(tried.size());
      return platform::real_dir_steps().random(buf, n);
    };
    EXPECT_EQ(write_error(root, dir / "y.txt", "y", false, path_stamp(dir), crowded),
              "too many temporary files exist at path \"" + dir.string() + "\"");
    EXPECT_EQ(tried.size(), 65536u);
    EXPECT_EQ(reseeded_after, 3);
    // The first name was made before the re-seed and the last one after it. Both must be ".tmp"
    // plus six letters or digits, 10 characters in all.
    for (const std::string& name : {tried.front(), tried.back()}) {
      ASSERT_EQ(name.size(), 10u);
      EXPECT_EQ(name.substr(0, 4), ".tmp");
      EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 4),
                std::string::npos);
    }

    // The disk is full while writing.
    DirSteps full = platform::real_dir_steps();
    std::string temp;
    // Keeps the generated name, because the write error quotes the temporary file's path and not
    // the target's, and that name is random.
    full.open_at = [&](int d, const char* name, int flags, mode_t mode) {
      temp = name;
      return platform::real_dir_steps().open_at(d, name, flags, mode);
    };
    full.write = [](int, const char*, std::size_t) -> ssize_t { return -ENOSPC; };
    const std::string no_space = write_error(root, dir / "z.txt", "z", true, path_stamp(dir), full);
    EXPECT_EQ(no_space, "No space left on device (os error 28) at path \"" + (dir / temp).string() + "\"");

    // A flush that fails, and a replacing move that fails.
    DirSteps no_sync = platform::real_dir_steps();
    no_sync.sync = [](int) { return -EIO; };
    EXPECT_EQ(write_error(root, dir / "z.txt", "z", true, path_stamp(dir), no_sync), "Input/output error (os error 5)");
    DirSteps no_rename = platform::real_dir_steps();
    // With overwrite set the move goes through rename_replace, so failing rename_no_replace here
    // would have no effect.
    no_rename.rename_replace = [](int, const char*, const char*) { return -EBUSY; };
    EXPECT_EQ(write_error(root, dir / "old.txt", "z", true, path_stamp(dir), no_rename),
              "Device or resource busy (os error 16)");
    // The failed move leaves the earlier content whole, and z.txt, whose writes failed before
    // their move, doesn't appear at all.
    EXPECT_EQ(read_file(dir / "old.txt"), "new\n");
    EXPECT_FALSE(fs::exists(dir / "z.txt"));

    EXPECT_EQ(write_error(root, r.outside() / "w.txt", "w", true, path_stamp(r.outside())),
              "Sidecar path escapes a registered directory");
    // The temporary files opened by the raced, full-disk, unsynced and unmoved writes above must
    // all be gone by now.
    EXPECT_TRUE(temp_names(dir).empty());
  }
}

TEST(SidecarFiles, RestoresTheSameStemNameWithoutReplacingAnything) {
  for (const fs::path& fsys : file_systems()) {
    Root r(fsys);
    const fs::path root = r.root();
    const fs::path claim = root / ".a.txt.0c1d.absorbing";
    const fs::path stem = root / "a.txt";
    DirSteps no_links = platform::real_dir_steps();
    // EPERM is what link reports on a file system that has no hard links, and it sends the
    // restoration to its second way, writing the remembered bytes.
    no_links.link_at = [](int, const char*, int, const char*) { return -EPERM; };

    // Name free: a hard link, then the claim goes.
    write_file(claim, "tags\n");
    EXPECT_EQ(restore_error(root, claim, stem, std::nullopt), "no error");
    EXPECT_EQ(read_file(stem), "tags\n");
    EXPECT_FALSE(fs::exists(claim));

    // Name taken: the link's error, both files as they were.
    write_file(claim, "claimed");
    // Bytes are on offer here, yet a taken name doesn't lead to the fallback: only a file system
    // that can't link does.
    EXPECT_EQ(restore_error(root, claim, stem, std::string("claimed")), "File exists (os error 17)");
    EXPECT_EQ(read_file(stem), "tags\n");
    EXPECT_EQ(read_file(claim), "claimed");
    fs::remove(stem);

    // No hard links: the remembered bytes are written under the name, then the claim goes.
    EXPECT_EQ(restore_error(root, claim, stem, std::string("remembered"), no_links), "no error");
    // The claim held "claimed", so finding "remembered" shows that the content came from the
    // caller's bytes and wasn't copied from the claim.
    EXPECT_EQ(read_file(stem), "remembered");
    EXPECT_FALSE(fs::exists(claim));
    fs::remove(stem);

    // No hard links and nothing remembered.
    write_file(claim, "claimed");
    EXPECT_EQ(restore_error(root, claim, stem, std::nullopt, no_links),
              "sidecar bytes are unavailable for safe restoration");
    // Without bytes to write, the claim holds the only copy of the tags and must outlive the
    // failure.
    EXPECT_EQ(read_file(claim), "claimed");

    // No hard links, and another writer takes the name before the write lands.
    DirSteps racing = no_links;
    // Starts from no_links, so the link fails first and the restoration reaches the atomic write.
    // Its last step is this rename, where the other writer gets in.
    racing.rename_no_replace = [&](int d, const char* from, const char* to) {
      write_file(stem, "theirs");
      return platform::real_dir_steps().rename_no_replace(d, from, to);
    };
    EXPECT_EQ(restore_error(root, claim, stem, std::string("claimed"), racing), "same-stem sidecar already exists");
    EXPECT_EQ(read_file(stem), "theirs");
    EXPECT_EQ(read_file(claim), "claimed");
    EXPECT_TRUE(temp_names(root).empty());

    // The other writer's file and the claim are both still there, so the real link fails with
    // EEXIST. The suffix begins with a semicolon because it is appended to an earlier message.
    try {
      restore_claimed_sidecar(root, claim, stem, std::nullopt);
    } catch (const platform::IoError& e) {
      EXPECT_EQ(restore_failure_suffix(e), "; restoring its same-stem name failed: File exists (os error 17)");
    }
  }
}

TEST(SidecarFiles, StampsCountNanosecondsFrom1970) {
  // A time before 1970 is clamped to 0, since the stamp is unsigned and -5 seconds would otherwise
  // wrap to a huge value.
  EXPECT_TRUE(file_stamp(timespec{-5, 0}, 3) == (FileStamp{0, 3}));
  FileStamp s = file_stamp(timespec{1700000000, 123456789}, 9);
  // 1,700,000,000 seconds times 10^9 plus 123,456,789 gives this number. One nanosecond less must
  // already compare unequal.
  EXPECT_TRUE(s.modified == static_cast<unsigned __int128>(1700000000123456789ULL));
  EXPECT_FALSE(s == file_stamp(timespec{1700000000, 123456788}, 9));
}

}  // namespace
}  // namespace tessara::services::tag_files
