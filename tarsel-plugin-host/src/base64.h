// Standard Base64 (alphabet A-Z a-z 0-9 + /, "=" padding) for saved instrument states that
// travel inside JSON texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel::host {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Only canonical text decodes: a length that is a multiple of 4, padding only at the end
// (at most two "="), no characters outside the alphabet (no white space) and zero bits in
// what the padding leaves over. Anything else gives nothing.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace tarsel::host
