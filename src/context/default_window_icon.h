#pragma once
// The product's mark as the default window icon: 16 by 16 pixels, 8-bit RGBA, top row first.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace belvanto {

inline constexpr std::size_t kDefaultWindowIconWidth = 16;
inline constexpr std::size_t kDefaultWindowIconHeight = 16;

std::span<const std::uint8_t> default_window_icon_rgba();

}  // namespace belvanto
