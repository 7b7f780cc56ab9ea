#pragma once

#include <nlohmann/json.hpp>
#include <string>

/// The string member `name` of the object `o`; "" where it is missing or is
/// not a string (as Docker's JSON answers leave out what they don't know).
inline std::string stringMember(const nlohmann::json& o, const char* name) {
  auto it = o.find(name);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}
