/*
 * Gives the database tests compact views of two things: what a schema run logged, and what it left
 * in the database. The log helpers read a Capture that the test must create before the action it
 * watches; the schema helpers query an open connection.
 */
#include "db_test_util.h"

#include <regex>

namespace tessara::db::testing {
namespace {

// Tests keep their output short; the lines are still captured.
[[maybe_unused]] const bool kQuiet = (core::log::set_stdout(false), true);

std::set<int> versions_matching(const core::log::Capture& capture, const std::regex& re) {
  std::set<int> out;
  for (const auto& line : capture.lines()) {
    std::smatch m;
    // Group 1 is the version number. The set drops repeats, so several databases migrated under
    // one capture merge.
    if (std::regex_search(line, m, re)) out.insert(std::stoi(m[1]));
  }
  return out;
}

}  // namespace

std::vector<std::string> log_lines(const core::log::Capture& capture) {
  std::vector<std::string> out;
  // The date and time take the first 22 characters; a line no longer than that is kept whole.
  for (const auto& line : capture.lines()) out.push_back(line.size() > 22 ? line.substr(22) : line);
  return out;
}

std::set<std::string> object_names(Connection& conn, const char* type) {
  std::set<std::string> names;
  auto st = conn.prepare("SELECT name FROM sqlite_master WHERE type = ?1");
  st.bind(1, type);
  while (st.step()) names.insert(st.get<std::string>(0));
  return names;
}

std::vector<std::string> column_names(Connection& conn, const std::string& table) {
  std::vector<std::string> names;
  auto st = conn.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  st.bind(1, table);
  while (st.step()) names.push_back(st.get<std::string>(0));
  return names;
}

std::vector<std::int64_t> schema_versions(Connection& conn) {
  std::vector<std::int64_t> out;
  auto st = conn.prepare("SELECT version FROM schema_version ORDER BY version");
  while (st.step()) out.push_back(st.get<std::int64_t>(0));
  return out;
}

std::set<int> applied_versions(const core::log::Capture& capture) {
  static const std::regex re(R"(\[Migration\] v(\d+) applied successfully$)");
  return versions_matching(capture, re);
}

std::set<int> skipped_versions(const core::log::Capture& capture) {
  static const std::regex re(R"(\[Migration\] v(\d+) skipped \(already applied\): )");
  return versions_matching(capture, re);
}

}  // namespace tessara::db::testing
