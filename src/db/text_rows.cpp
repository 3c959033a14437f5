#include "db/text_rows.h"

namespace tessara::db {

std::vector<std::string> collect_text_rows(Statement& statement) {
  std::vector<std::string> rows;
  while (statement.step()) rows.push_back(statement.get<std::string>(0));
  return rows;
}

}  // namespace tessara::db
