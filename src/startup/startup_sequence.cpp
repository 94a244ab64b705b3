#include "startup/startup_sequence.h"

#include <cstdio>

namespace belvanto {

int run_startup_sequence(const std::vector<std::string>&, std::uint16_t, const std::string&) {
  std::fputs("Die Anwendung kann in dieser Version noch kein Fenster oeffnen\n", stderr);
  return 101;
}

}  // namespace belvanto
