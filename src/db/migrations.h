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
  // Rebuilds a table that others reference: foreign keys go off on the connection around the
  // transaction (the pragma is ignored inside one), and the result must pass foreign_key_check
  // before it commits.
  bool foreign_keys_off = false;
};

// Applies, in order, every migration above the highest recorded version, each in one transaction
// together with its schema_version row. A migration failing with "duplicate column name" or
// "already exists" is rolled back and recorded as applied; any other failure is rolled back and
// thrown (DbError), and later migrations are not tried. A migration marked foreign_keys_off runs
// with foreign keys off and is refused (rolled back) when foreign_key_check reports any row.
void run_migrations(Connection& conn, std::span<const Migration> migrations);

}  // namespace tessara::db
