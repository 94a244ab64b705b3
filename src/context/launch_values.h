#pragma once
// The per-launch values: random bytes from the system's source and their text forms.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace belvanto {

inline constexpr const char* kRandomUnavailable = "Windows-Zufallsquelle ist nicht verfuegbar";

Result<std::array<std::uint8_t, 16>> random_id_bytes();
Result<std::array<std::uint8_t, 32>> random_secret_bytes();

// Two digits per byte, in byte order ("0123456789abcdef" / "0123456789ABCDEF").
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_upper(std::span<const std::uint8_t> bytes);

// Base64 with the URL-safe alphabet ("-" and "_") and no padding.
std::string base64_url_unpadded(std::span<const std::uint8_t> bytes);

}  // namespace belvanto
