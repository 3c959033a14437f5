#pragma once
// How a record names its fields once, in declaration order, for the typed readers of requests
// (server/request_readers.h). Kept here, free of any server type, so records that services own
// can describe themselves too.
#include <string_view>
#include <tuple>

namespace tessara::core {

template <class C, class M>
struct FieldDef {
  std::string_view key;
  M C::*member;
  bool has_default;
};

template <class C, class M>
constexpr FieldDef<C, M> field(std::string_view key, M C::*member) {
  return {key, member, false};
}
// A field that keeps the record's initial value when absent.
template <class C, class M>
constexpr FieldDef<C, M> field_or_default(std::string_view key, M C::*member) {
  return {key, member, true};
}

template <class... F>
struct RecordDef {
  std::string_view name;
  std::tuple<F...> fields;
};
template <class... F>
constexpr RecordDef<F...> record(std::string_view name, F... fields) {
  return {name, std::tuple<F...>(fields...)};
}

}  // namespace tessara::core
