/*
 * Draws random identifier and secret bytes from the system source and renders any byte span as
 * text. random_bytes fails with kRandomUnavailable instead of handing back the zeroed array, and
 * the text forms are built from plain hex or standard Base64.
 */
#include "context/launch_values.h"

#include "platform/random.h"
#include "webview/base64.h"

namespace belvanto {

namespace {

template <std::size_t N>
Result<std::array<std::uint8_t, N>> random_bytes() {
  std::array<std::uint8_t, N> bytes{};
  if (!platform::system_random(bytes)) return fail(kRandomUnavailable);
  return bytes;
}

std::string hex(std::span<const std::uint8_t> bytes, const char* digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // The high nibble comes first: byte 0xA7 gives "a7" or "A7".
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

std::string base64_url_unpadded(std::span<const std::uint8_t> bytes) {
  // Standard Base64 is rewritten: trailing '=' are dropped, '+' becomes '-' and '/' becomes '_'.
  // For example, bytes 0xFB 0xFF encode to "+/8=" and end as "-_8".
  std::string out = webview::base64_encode({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

}  // namespace belvanto
