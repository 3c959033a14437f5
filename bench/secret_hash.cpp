// The cost of PIN and password hashing against libargon2 called directly with the same parameters
// (Argon2id, v=19, m=19456 KiB, t=2, p=1, 32-byte output), so what our PHC writing and parsing add
// shows beside the Argon2 work itself.
//
//   BM_HashSecret          hash_secret: random salt, Argon2id, PHC string written
//   BM_LibraryHashEncoded  the floor: argon2id_hash_encoded with a fixed salt
//   BM_VerifySecret        verify_secret on a string hash_secret made: our PHC parser, then Argon2id
//   BM_LibraryVerify       the floor: argon2id_verify on the same string (libargon2's own decoder)
#include <benchmark/benchmark.h>

#include <argon2.h>

#include <string>
#include <vector>

#include "services/accounts/secret_hash.h"

namespace {

using namespace tessara;

void BM_HashSecret(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(services::hash_secret("246813", services::SecretKind::Pin));
}
BENCHMARK(BM_HashSecret)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibraryHashEncoded(benchmark::State& state) {
  const std::string salt = "0123456789abcdef";
  std::vector<char> encoded(argon2_encodedlen(2, 19456, 1, salt.size(), 32, Argon2_id));
  for (auto _ : state) {
    int rc = argon2id_hash_encoded(2, 19456, 1, "246813", 6, salt.data(), salt.size(), 32, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) state.SkipWithError(argon2_error_message(rc));
    benchmark::DoNotOptimize(encoded.data());
  }
}
BENCHMARK(BM_LibraryHashEncoded)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifySecret(benchmark::State& state) {
  const std::string stored = services::hash_secret("246813", services::SecretKind::Pin);
  for (auto _ : state) {
    if (!services::verify_secret("246813", stored)) state.SkipWithError("no match");
  }
}
BENCHMARK(BM_VerifySecret)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibraryVerify(benchmark::State& state) {
  const std::string stored = services::hash_secret("246813", services::SecretKind::Pin);
  for (auto _ : state) {
    if (argon2id_verify(stored.c_str(), "246813", 6) != ARGON2_OK) state.SkipWithError("no match");
  }
}
BENCHMARK(BM_LibraryVerify)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
