#include "support/base64_decode.h"

#include <array>
#include <cstdint>

namespace belvanto::test {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each Base64 character; 0xFF for every other byte (the padding '=' included).
constexpr std::array<std::uint8_t, 256> decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = 0xFF;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}
constexpr auto kDecode = decode_table();

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  // Up to two '=' end the text; an '=' anywhere else is no Base64 character.
  std::size_t padding = 0;
  while (!text.empty() && text.back() == '=') {
    text.remove_suffix(1);
    ++padding;
  }
  if (padding > 2) return std::nullopt;
  const std::size_t whole = text.size() / 4;
  const std::size_t rest = text.size() % 4;
  std::string out;
  // A last group of one character carries no whole byte.
  out.resize(whole * 3 + (rest > 1 ? rest - 1 : 0));
  const auto* from = reinterpret_cast<const unsigned char*>(text.data());
  char* to = out.data();
  std::uint8_t invalid = 0;
  for (std::size_t g = 0; g < whole; ++g, from += 4, to += 3) {
    const std::uint8_t a = kDecode[from[0]], b = kDecode[from[1]], c = kDecode[from[2]], d = kDecode[from[3]];
    invalid |= a | b | c | d;  // only an invalid character sets the high bits
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    to[0] = static_cast<char>(v >> 16);
    to[1] = static_cast<char>(v >> 8);
    to[2] = static_cast<char>(v);
  }
  if (rest > 0) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < rest; ++k) {
      const std::uint8_t x = kDecode[from[k]];
      invalid |= x;
      v = (v << 6) | (x & 63);
    }
    v <<= 6 * (4 - rest);
    if (rest >= 2) to[0] = static_cast<char>(v >> 16);
    if (rest == 3) to[1] = static_cast<char>(v >> 8);
  }
  if (invalid & 0xC0) return std::nullopt;
  return out;
}

}  // namespace belvanto::test
