#pragma once
// The system's random source (BCryptGenRandom with the system-preferred generator, getrandom).
#include <cstdint>
#include <span>

#include "platform/error.h"

namespace belvanto::platform {

Status system_random(std::span<std::uint8_t> buffer);

}  // namespace belvanto::platform
