/*
 * Drains a statement's first column into strings, either strictly or tolerantly.
 */
#include "db/text_rows.h"

namespace tessara::db {

std::vector<std::string> collect_text_rows(Statement& statement) {
  std::vector<std::string> rows;
  while (statement.step()) rows.push_back(statement.get<std::string>(0));
  return rows;
}

std::vector<std::string> collect_readable_text_rows(Statement& statement) {
  std::vector<std::string> rows;
  for (;;) {
    try {
      if (!statement.step()) break;
    } catch (const DbError&) {
      // step() resets the statement before throwing, so stepping again would restart the query.
      break;
    }
    // text_view throws on any other type, outside the try.
    if (statement.column_type(0) == ColumnType::Text) rows.emplace_back(statement.text_view(0));
  }
  return rows;
}

}  // namespace tessara::db
