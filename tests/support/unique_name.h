#pragma once
// Names of session-wide objects (named mutexes and events) that no other test run shares:
// test executables of several builds may run at the same time on one machine.
#include <random>
#include <string>

namespace belvanto::test {

// Decimal digits, the first never 0, so the text also serves as the number of a tenant id.
inline std::string unique_digits() {
  std::random_device rd;
  return std::to_string(1 + rd() % 9) + std::to_string(rd()) + std::to_string(rd() % 100000);
}

inline std::string unique_object_name(const std::string& what) {
  return "Local\\Norvane.Belvanto.test." + what + "." + unique_digits();
}

}  // namespace belvanto::test
