/*
 * Checks that secrets survive a round trip through protect_credential and unprotect_credential,
 * and that a changed blob or key is refused with std::system_error. The two functions share one
 * key file, created on first use and read again on later calls, so tests steer them by deleting or
 * rewriting that file. Tests here delete the key's folder, so XDG_CONFIG_HOME must be set
 * beforehand and point to a throwaway place.
 */
#include "platform/credentials.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tessara::platform {
namespace {

namespace fs = std::filesystem;
using tessara::testing::read_file;
using tessara::testing::write_file;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// lstat reports on a link itself, not its target. The mask strips the file type and keeps the
// permission and special bits.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Credentials, RoundTripIncludingEmptyPlaintext) {
  // The third text is 5004 bytes that start with NULs, so a step that stopped at the first NUL
  // would lose it.
  for (const std::string& plain : {std::string("hunter2"), std::string(), std::string(5000, '\0') + "tail"}) {
    Bytes blob = protect_credential(bytes(plain));
    EXPECT_EQ(unprotect_credential(blob), bytes(plain));
    EXPECT_EQ(std::string(blob.begin(), blob.end()).find("hunter2"), std::string::npos);
  }
  // A fresh nonce each time: the same secret never gives the same blob.
  EXPECT_NE(protect_credential(bytes("same")), protect_credential(bytes("same")));
}

TEST(Credentials, KeyFileIsPrivateAndOutsideTheDataFolder) {
  const auto key = credential_key_path();
  EXPECT_EQ(key, fs::path(std::getenv("XDG_CONFIG_HOME")) / "tessara" / "credential.key");
  fs::remove_all(key.parent_path());
  protect_credential(bytes("x"));
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(fs::file_size(key), 32u);
  // The key is the sole entry, so creating it leaves no temporary file behind.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(key.parent_path()), {}), std::vector<fs::path>{key});

  // A folder left too open by something else is closed when the key is created in it.
  fs::remove_all(key.parent_path());
  fs::create_directories(key.parent_path());
  fs::permissions(key.parent_path(), fs::perms(0755));
  protect_credential(bytes("x"));
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);
}

TEST(Credentials, TamperedOrShortBlobFails) {
  const Bytes blob = protect_credential(bytes("the secret"));
  // Header, nonce, ciphertext and tag: one changed byte in any of them is refused.
  for (std::size_t i : {std::size_t(0), std::size_t(4), std::size_t(7), std::size_t(20), blob.size() - 1}) {
    Bytes bad = blob;
    // Flipping the lowest bit always changes the byte.
    bad[i] ^= 0x01;
    EXPECT_THROW(unprotect_credential(bad), std::system_error) << "byte " << i;
  }
  EXPECT_THROW(unprotect_credential(Bytes(blob.begin(), blob.end() - 1)), std::system_error);
  EXPECT_THROW(unprotect_credential(Bytes(blob.begin(), blob.begin() + 20)), std::system_error);
  EXPECT_THROW(unprotect_credential({}), std::system_error);
  EXPECT_EQ(unprotect_credential(blob), bytes("the secret"));
}

TEST(Credentials, WrongOrDamagedKeyFails) {
  const Bytes blob = protect_credential(bytes("the secret"));
  const auto key = credential_key_path();
  const std::string original = read_file(key);

  // The right length but the wrong bytes, so this fails when the blob is checked, while the
  // 31-byte key below is refused for its size.
  write_file(key, std::string(32, 'k'));
  EXPECT_THROW(unprotect_credential(blob), std::system_error);
  write_file(key, original.substr(0, 31));
  EXPECT_THROW(unprotect_credential(blob), std::system_error);
  EXPECT_THROW(protect_credential(bytes("x")), std::system_error);  // never replaces a damaged key
  fs::remove(key);
  EXPECT_THROW(unprotect_credential(blob), std::system_error);

  // The blob opens again, so the failures above came from the key file alone.
  write_file(key, original);
  EXPECT_EQ(unprotect_credential(blob), bytes("the secret"));
}

TEST(Credentials, RacingFirstUsesAgreeOnOneKey) {
  fs::remove_all(credential_key_path().parent_path());
  constexpr int kThreads = 8;
  // Sized up front: each thread writes its own slot and the vector never moves, so no lock is
  // needed.
  std::vector<Bytes> blobs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&blobs, i] { blobs[i] = protect_credential(bytes("secret " + std::to_string(i))); });
  for (auto& t : threads) t.join();
  // Had two threads used different keys, a blob made with the one that was not kept would fail
  // here.
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(unprotect_credential(blobs[i]), bytes("secret " + std::to_string(i)));
  EXPECT_EQ(std::distance(fs::directory_iterator(credential_key_path().parent_path()), {}), 1);
}

}  // namespace
}  // namespace tessara::platform
