// JSON as the bridge and the host program exchange it: strict reading of a whole text
// (one value, only space, tab, carriage return or line feed after it), compact writing with
// members sorted by name and invalid UTF-8 replaced, and typed member look-ups in which a
// member of the wrong type (or a number that is not finite) counts as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarsel::host {

using Json = nlohmann::json;

// The value of a whole text, or nothing when it is not valid JSON (invalid UTF-8 included)
// or anything but white space follows the value.
std::optional<Json> parse_json(std::string_view text);

// Compact text; invalid UTF-8 in strings becomes U+FFFD. Non-finite numbers must not be put
// in (they would come out as null).
std::string dump_json(const Json& value);

// Members of an object; nothing when `object` is not an object, the member is missing or of
// another type.
std::optional<std::string> json_string(const Json& object, const char* key);
std::optional<double> json_number(const Json& object, const char* key);  // finite only
std::optional<std::uint64_t> json_unsigned(const Json& object, const char* key);  // integers >= 0 only
std::optional<bool> json_bool(const Json& object, const char* key);
const Json* json_array(const Json& object, const char* key);

// A finite number value, or nothing.
std::optional<double> finite_number(const Json& value);

}  // namespace tarsel::host
