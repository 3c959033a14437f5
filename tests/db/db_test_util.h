#pragma once
// Small helpers shared by the database tests.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/log.h"
#include "db/sqlite.h"

namespace tessara::db::testing {

// Captured log lines without their date and time: "[target][LEVEL] message".
std::vector<std::string> log_lines(const core::log::Capture& capture);

// Names of the tables (or indexes) of a database.
std::set<std::string> object_names(Connection& conn, const char* type);
// Column names of a table in order.
std::vector<std::string> column_names(Connection& conn, const std::string& table);
// The recorded migration versions.
std::vector<std::int64_t> schema_versions(Connection& conn);

// Versions named by "[Migration] v{N} applied successfully" / "... skipped (already applied)" lines.
std::set<int> applied_versions(const core::log::Capture& capture);
std::set<int> skipped_versions(const core::log::Capture& capture);

}  // namespace tessara::db::testing
