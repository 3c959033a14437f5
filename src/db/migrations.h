#pragma once
// The numbered-migration runner shared by both database kinds. The version of a migration is its
// 1-based position in its list; every database records what it has in its own schema_version.
#include <span>
#include <string_view>

#include "db/sqlite.h"

namespace tessara::db {

struct Migration {
  std::string_view description;
  std::string_view sql;
};

// Applies, in order, every migration above the highest recorded version, each in one transaction
// together with its schema_version row. A migration failing with "duplicate column name" or
// "already exists" is rolled back and recorded as applied; any other failure is rolled back and
// thrown (DbError), and later migrations are not tried.
void run_migrations(Connection& conn, std::span<const Migration> migrations);

}  // namespace tessara::db
