#pragma once
// What the account and device routes share: a connection of the primary library, whose
// library.db holds accounts and paired devices, and nullable text columns.
#include <string>

#include "core/app_error.h"
#include "core/json.h"
#include "db/library.h"
#include "core/app_state.h"

namespace tessara::routes::users::detail {

// A failed check-out is 500 "Connection pool error: {}".
inline db::PooledConnection checkout_primary(const core::AppState& state) {
  try {
    return state.libraries->primary()->pool.get();
  } catch (const std::exception& e) {
    throw core::pool_error(e);
  }
}

inline core::Json nullable_text(const db::Statement& st, int col) {
  if (st.is_null(col)) return nullptr;
  return st.get<std::string>(col);
}

}  // namespace tessara::routes::users::detail
