#pragma once
// SHA-256 (FIPS 180-4), for reporting what the stand-in backend received.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace belvanto::double_backend {

class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // The digest as 64 lower-case hexadecimal digits; the object is spent afterwards.
  std::string hex_digest();

 private:
  void block(const unsigned char* data);
  std::array<std::uint32_t, 8> state_;
  std::array<unsigned char, 64> pending_{};
  std::size_t pending_size_ = 0;
  std::uint64_t total_bytes_ = 0;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace belvanto::double_backend
