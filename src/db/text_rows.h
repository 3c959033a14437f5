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

// The same, never failing: a row whose value is not text is passed over, and a failure in
// stepping ends the list with the rows read so far.
std::vector<std::string> collect_readable_text_rows(Statement& statement);

}  // namespace tessara::db
