#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "support/helpers.h"

namespace belvanto::test {

namespace {
std::map<std::string, HelperFn>& helper_table() {
  static std::map<std::string, HelperFn> table;
  return table;
}
}  // namespace

HelperRegistration::HelperRegistration(const char* name, HelperFn fn) { helper_table()[name] = fn; }

}  // namespace belvanto::test

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--helper") {
    const auto& table = belvanto::test::helper_table();
    const auto it = table.find(argv[2]);
    if (it == table.end()) {
      std::fprintf(stderr, "unknown helper %s\n", argv[2]);
      return 99;
    }
    return it->second(std::vector<std::string>(argv + 3, argv + argc));
  }
  // A copy of this executable standing in for another program (a backend started under its own
  // name) runs the helper named by BELVANTO_TEST_HELPER with all its arguments.
  if (const char* name = std::getenv("BELVANTO_TEST_HELPER"); name != nullptr && *name != '\0') {
    const auto& table = belvanto::test::helper_table();
    const auto it = table.find(name);
    if (it == table.end()) {
      std::fprintf(stderr, "unknown helper %s\n", name);
      return 99;
    }
    return it->second(std::vector<std::string>(argv + 1, argv + argc));
  }
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
