#pragma once
// A stand-in interpreter at <venv>/bin/python: it records the argv of every run and replays the
// scripted output and exit code queued for that run (no output and exit 0 once the queue is used up).
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "support/tool_fakes.h"

namespace tessara::addons::testing {

class FakePython {
 public:
  explicit FakePython(const std::filesystem::path& venv) : dir_(venv.parent_path() / "fake-python") {
    std::filesystem::create_directories(dir_);
    std::filesystem::create_directories(venv / "bin");
    tessara::testing::write_file(dir_ / "count", "0");
    tessara::testing::write_script(venv / "bin/python",
                                   "d='" + dir_.string() + "'\n"
                                   "n=$(($(cat \"$d/count\") + 1)); echo $n > \"$d/count\"\n"
                                   "for a in \"$@\"; do printf '%s\\036' \"$a\"; done > \"$d/call.$n\"\n"
                                   "[ -f \"$d/watch\" ] && [ -e \"$(cat \"$d/watch\")\" ] && : > \"$d/seen.$n\"\n"
                                   "[ -f \"$d/out.$n\" ] && cat \"$d/out.$n\"\n"
                                   "[ -f \"$d/err.$n\" ] && cat \"$d/err.$n\" >&2\n"
                                   "exit $(cat \"$d/rc.$n\" 2>/dev/null || echo 0)\n");
  }

  // Queues the behaviour of the next run.
  FakePython& then(int rc, const std::string& out = "", const std::string& err = "") {
    ++queued_;
    const std::string n = std::to_string(queued_);
    tessara::testing::write_file(dir_ / ("rc." + n), std::to_string(rc));
    if (!out.empty()) tessara::testing::write_file(dir_ / ("out." + n), out);
    if (!err.empty()) tessara::testing::write_file(dir_ / ("err." + n), err);
    return *this;
  }

  // Makes every run note whether `path` exists while it runs.
  void watch(const std::filesystem::path& path) { tessara::testing::write_file(dir_ / "watch", path.string()); }
  // Whether the watched path existed during run `n` (from 1).
  bool watched_present_at(int n) const { return std::filesystem::exists(dir_ / ("seen." + std::to_string(n))); }

  // Each run's arguments after the interpreter, joined by blanks; a program passed with -c reads
  // "<program>".
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (int n = 1; std::filesystem::exists(dir_ / ("call." + std::to_string(n))); ++n) {
      std::string raw = tessara::testing::read_file(dir_ / ("call." + std::to_string(n)));
      std::string line;
      std::string previous;
      std::size_t start = 0;
      for (std::size_t end; (end = raw.find('\036', start)) != std::string::npos; start = end + 1) {
        std::string arg = raw.substr(start, end - start);
        if (!line.empty()) line += ' ';
        line += previous == "-c" ? "<program>" : arg;
        previous = std::move(arg);
      }
      out.push_back(line);
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  int queued_ = 0;
};

}  // namespace tessara::addons::testing
