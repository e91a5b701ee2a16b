/*
 * Reads and writes JSON text with the nlohmann library and looks up typed members of objects.
 * parse_json and dump_json wrap the library's non-throwing parse and its replacing dump. Every
 * look-up goes through the private member helper, which gives null for a non-object or a missing
 * key, and then checks the member's type, so a member of the wrong type is treated as absent.
 * json_number reuses finite_number to turn NaN and infinities away as well.
 */
#include "json_text.h"

#include <cmath>

namespace tarsel::host {

std::optional<Json> parse_json(std::string_view text) {
    // The parser works without recursion, so deep nesting costs memory, not stack.
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::string dump_json(const Json& value) {
    // Indent -1 gives one line with no breaks, and ensure_ascii false keeps non-ASCII characters
    // as UTF-8. The replace handler writes U+FFFD for invalid UTF-8 where the default handler
    // would throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    // The pointer points into `object`, so it is valid only as long as that value lives and is not
    // changed.
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<double> finite_number(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    // Integer numbers convert as well, so 3 gives 3.0, although 64-bit integers above 2^53 may
    // lose precision.
    const double x = value.get<double>();
    if (!std::isfinite(x)) return std::nullopt;
    return x;
}

std::optional<std::string> json_string(const Json& object, const char* key) {
    const Json* m = member(object, key);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::optional<double> json_number(const Json& object, const char* key) {
    const Json* m = member(object, key);
    return m == nullptr ? std::nullopt : finite_number(*m);
}

std::optional<std::uint64_t> json_unsigned(const Json& object, const char* key) {
    const Json* m = member(object, key);
    if (m == nullptr) return std::nullopt;
    // Values parsed as unsigned are returned first. A signed value of zero or more is accepted
    // next, and -1 gives nothing. A floating value such as 3.0 is not an integer, so it gives
    // nothing too.
    if (m->is_number_unsigned()) return m->get<std::uint64_t>();
    if (m->is_number_integer() && m->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(m->get<std::int64_t>());
    return std::nullopt;
}

std::optional<bool> json_bool(const Json& object, const char* key) {
    const Json* m = member(object, key);
    if (m == nullptr || !m->is_boolean()) return std::nullopt;
    return m->get<bool>();
}

const Json* json_array(const Json& object, const char* key) {
    const Json* m = member(object, key);
    return m != nullptr && m->is_array() ? m : nullptr;
}

}  // namespace tarsel::host
