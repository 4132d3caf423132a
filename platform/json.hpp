// JSON conventions: nlohmann::json (sorted keys) where output order is sorted, ordered_json where
// a record's key order is fixed. `dump_compact` never throws on invalid UTF-8 (it is replaced).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

template <class J>
std::string dump_compact(const J& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}
template <class J>
std::string dump_pretty(const J& j) {
  return j.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}
