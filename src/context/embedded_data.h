#pragma once
// The start page's bytes as the build stored them (generated at build time from
// assets/start-page/index.html): Brotli-compressed where the build can expand it, else as is.
#include <cstddef>
#include <cstdint>

namespace belvanto::embedded {

extern const std::uint8_t kStartPageStored[];
extern const std::size_t kStartPageStoredSize;
extern const std::size_t kStartPageExpandedSize;
extern const bool kStartPageBrotli;

}  // namespace belvanto::embedded
