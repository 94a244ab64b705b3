#pragma once
// Readable, stable names for the cases of a parameterised test: a case's label with every run of
// characters other than ASCII letters and digits turned into one underscore, so that
// "--gtest_filter" and the test logs name a case by what it is, not by its bytes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace belvanto::test {

inline std::string param_name(std::string_view label) {
  std::string name;
  bool gap = false;
  for (const char c : label) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) {
      gap = !name.empty();
      continue;
    }
    if (gap) name += '_';
    gap = false;
    name += c;
  }
  return name.empty() ? "empty" : name;
}

// The name generator for tables whose cases carry their name in a field `label`.
struct LabelName {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return param_name(info.param.label);
  }
};

}  // namespace belvanto::test
