/*
 * Encodes bytes as padded standard Base64, sizing the caller's string once and then writing the
 * characters into it in place.
 */
#include "webview/base64.h"

#include <cstdint>

namespace belvanto::webview {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::uint32_t byte_at(std::string_view bytes, std::size_t i) { return static_cast<unsigned char>(bytes[i]); }
}  // namespace

void base64_encode_append(std::string_view bytes, std::string& out) {
  const std::size_t start = out.size();
  // Bodies run to many megabytes: the text is written in place, not character by character.
  out.resize(start + base64_encoded_size(bytes.size()));
  char* to = out.data() + start;
  std::size_t i = 0;
  // Each full group of three bytes packs into 24 bits, which yield four 6-bit alphabet indices.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (byte_at(bytes, i) << 16) | (byte_at(bytes, i + 1) << 8) | byte_at(bytes, i + 2);
    to[0] = kAlphabet[(v >> 18) & 63];
    to[1] = kAlphabet[(v >> 12) & 63];
    to[2] = kAlphabet[(v >> 6) & 63];
    to[3] = kAlphabet[v & 63];
    to += 4;
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte gives two characters and "==", and two give three characters and "=". For
  // example, "M" encodes to "TQ==".
  if (rest > 0) {
    std::uint32_t v = byte_at(bytes, i) << 16;
    if (rest == 2) v |= byte_at(bytes, i + 1) << 8;
    to[0] = kAlphabet[(v >> 18) & 63];
    to[1] = kAlphabet[(v >> 12) & 63];
    to[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    to[3] = '=';
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_append(bytes, out);
  return out;
}

}  // namespace belvanto::webview
