#pragma once
// Reading a one-column text query into a list.
#include <string>
#include <vector>

#include "db/sqlite.h"

namespace tessara::db {

// Steps `statement` (already bound) to its end and returns the first column of every row as text,
// in row order. The first row that cannot be stepped, or whose value is not text (NULL included),
// throws its DbError; the rows read before it are dropped. No rows is a valid, empty result.
std::vector<std::string> collect_text_rows(Statement& statement);

}  // namespace tessara::db
