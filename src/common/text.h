#pragma once
// Small text helpers shared by the readers and checks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace belvanto {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Removes Unicode white space at both ends (the characters Rust/ICU count as White_Space).
std::string_view trim_unicode_whitespace(std::string_view text);

// Decodes valid UTF-8 to code points; invalid input gives an empty result.
std::u32string utf8_to_u32(std::string_view text);

// Appends the UTF-8 form of one code point (at most U+10FFFF; the caller has joined surrogate
// pairs).
void append_utf8(std::string& out, char32_t code_point);

// Whether well-formed UTF-8 holds a control character: U+0000 to U+001F or U+007F to U+009F.
bool contains_control_character(std::string_view utf8);

// Reads "[+]digits" (no blanks, no other sign) as an unsigned number up to max.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max, bool allow_plus);

bool is_hex_digit(char c);

// "#" and six hexadecimal digits of either case, as tenant colours are written.
bool is_hex_color(std::string_view color);

// The text with the ASCII letters upper- or lower-cased; every other byte unchanged.
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);

// The scheme of a URL (what stands before its first colon) when it is a well-formed one: a
// letter, then letters, digits, "+", "-" or "."; otherwise empty.
std::string_view url_scheme(std::string_view url);

}  // namespace belvanto
