#pragma once
// The test executable doubles as the helper program of the cross-process tests:
// "belvanto_tests --helper <name> args..." runs the helper registered under that name.
#include <string>
#include <vector>

namespace belvanto::test {

using HelperFn = int (*)(const std::vector<std::string>& args);

struct HelperRegistration {
  HelperRegistration(const char* name, HelperFn fn);
};

}  // namespace belvanto::test

#define BELVANTO_TEST_HELPER(name)                                                              \
  static int belvanto_helper_##name(const std::vector<std::string>& args);                     \
  static const ::belvanto::test::HelperRegistration belvanto_helper_reg_##name(#name,          \
                                                                              &belvanto_helper_##name); \
  static int belvanto_helper_##name([[maybe_unused]] const std::vector<std::string>& args)
