/*
 * Draws random bytes from the system source and writes bytes as text: two hex digits per byte in
 * lower or upper case, or URL-safe base64 without padding.
 */
#include "backend_supervision/launch_values.h"

#include "platform/random.h"

namespace belvanto {

namespace {

// A failed system draw returns kRandomUnavailable, never the zero-filled array.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> random_bytes() {
  std::array<std::uint8_t, N> bytes{};
  if (!platform::system_random(bytes)) return fail(kRandomUnavailable);
  return bytes;
}

// The high nibble comes first: byte 0xA5 gives "a5" with the lower-case digits.
std::string hex(std::span<const std::uint8_t> bytes, const char* digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

}  // namespace

Result<std::array<std::uint8_t, 16>> random_id_bytes() { return random_bytes<16>(); }
Result<std::array<std::uint8_t, 32>> random_secret_bytes() { return random_bytes<32>(); }

std::string hex_lower(std::span<const std::uint8_t> bytes) { return hex(bytes, "0123456789abcdef"); }
std::string hex_upper(std::span<const std::uint8_t> bytes) { return hex(bytes, "0123456789ABCDEF"); }

// Each full group of three bytes gives four characters. A remaining byte adds two characters, and
// two remaining bytes add three. No '=' padding is written. For 32 bytes, ten groups give 40
// characters and the remaining 2 bytes give 3, so 43. For 16 bytes the result has 22 characters.
std::string base64_url_unpadded(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

}  // namespace belvanto
