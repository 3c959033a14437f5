// Task queue: enqueuing image tasks (whose duplicate rule looks at every waiting task of the same
// image) into a busy queue, and claiming the next task from a long queue.
//   build-dir/bench_task_queue
// Baselines in the same run: the bare INSERT that enqueue ends with, and the claim's SELECT alone.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_library.h"
#include "core/json.h"
#include "services/tasks/task_enqueue.h"
#include "services/tasks/task_store.h"

namespace {

using namespace tessara;

using bench::BenchLibrary;

// `count` pending tag tasks for images first_image.. in one transaction, spread over time and
// priority like a queue filled by the guardians and by imports.
void fill(const BenchLibrary& lib, std::int64_t first_image, std::int64_t count) {
  auto conn = lib.pool().get();
  db::Transaction tx(*conn);
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t image = first_image + i;
    core::Json payload{{"directory_id", 1 + image % 50}, {"image_id", image}, {"library_id", "primary"}};
    conn->execute(
        "INSERT INTO task_queue (task_type, payload, priority, created_at) "
        "VALUES ('tag', ?1, ?2, datetime('now', ?3))",
        core::dump_compact(payload), image % 3 == 0 ? 10 : 0, std::to_string(i - count) + " seconds");
  }
  tx.commit();
}

constexpr std::int64_t kQueued = 10'000;

void BM_EnqueueImageTasksIntoBusyQueue(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto lib = std::make_unique<BenchLibrary>();
    fill(*lib, 0, kQueued);
    state.ResumeTiming();
    std::int64_t inserted = 0;
    for (std::int64_t image = kQueued; image < 2 * kQueued; ++image) {
      core::Json payload{{"directory_id", 1 + image % 50}, {"image_id", image}};
      if (services::enqueue_task(*lib->state, "tag", payload, 0, image)) ++inserted;
    }
    if (inserted != kQueued) state.SkipWithError("some tasks were refused");
    state.PauseTiming();
    lib.reset();  // the clean-up stays out of the timing
    state.ResumeTiming();
  }
  state.counters["tasks"] = static_cast<double>(kQueued);
}
BENCHMARK(BM_EnqueueImageTasksIntoBusyQueue)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_BareInsertBaseline(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto lib = std::make_unique<BenchLibrary>();
    fill(*lib, 0, kQueued);
    state.ResumeTiming();
    for (std::int64_t image = kQueued; image < 2 * kQueued; ++image) {
      core::Json payload{{"directory_id", 1 + image % 50}, {"image_id", image}};
      auto conn = lib->pool().get();
      conn->execute(
          "INSERT INTO task_queue (task_type, payload, status, priority, attempts, created_at) "
          "VALUES (?1, ?2, ?3, ?4, 0, datetime('now'))",
          "tag", core::dump_compact(payload), "pending", 0);
    }
    state.PauseTiming();
    lib.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BareInsertBaseline)->Iterations(3)->Unit(benchmark::kMillisecond);

constexpr std::int64_t kPendingForClaim = 100'000;

void BM_ClaimWithManyPending(benchmark::State& state) {
  BenchLibrary lib;
  fill(lib, 0, kPendingForClaim);
  for (auto _ : state) {
    auto task = services::claim_next_task(lib.pool());
    if (!task) state.SkipWithError("queue ran dry");
    benchmark::DoNotOptimize(task);
  }
}
BENCHMARK(BM_ClaimWithManyPending)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_ClaimSelectOnlyBaseline(benchmark::State& state) {
  BenchLibrary lib;
  fill(lib, 0, kPendingForClaim);
  auto conn = lib.pool().get();
  for (auto _ : state) {
    auto id = conn->query_optional<std::int64_t>(
        "SELECT id FROM task_queue WHERE status = ?1 AND (next_attempt_at IS NULL OR next_attempt_at <= "
        "datetime('now')) ORDER BY priority DESC, COALESCE(next_attempt_at, created_at) ASC, created_at ASC LIMIT 1",
        "pending");
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_ClaimSelectOnlyBaseline)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
