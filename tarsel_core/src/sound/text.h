// Small text helpers of the instrument readers: ASCII case folding, strict number parsing
// and file extensions. UTF-8 checks and repair and white space are in lib/text.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarsel::sound {

std::string ascii_lower(std::string_view s);

// Decimal text, an optional "+" or "-", digits with an optional point and exponent;
// non-finite results and anything else (blanks included) give nothing. The nearest float.
std::optional<float> parse_float(std::string_view s);
// Optional "+" or "-" and decimal digits only, within range.
std::optional<std::int32_t> parse_i32(std::string_view s);
std::optional<std::int64_t> parse_i64(std::string_view s);
// Optional "+" and decimal digits only, within range.
std::optional<std::uint64_t> parse_u64(std::string_view s);

// The extension of the path's file name (after its last dot; none for a name without a
// dot or whose only dot is its first character), ASCII lower-cased.
std::string lower_extension(std::string_view path);

}  // namespace tarsel::sound
