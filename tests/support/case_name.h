// Names for the cases of parameterised tests, so that a failure names its case: a test
// name may hold letters, digits and underscores only.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace testsupport {

// The letters and digits of `text`, each run of other characters written as one
// underscore (none at either end); "empty" when nothing is left.
std::string CaseName(std::string_view text);

// A name generator for INSTANTIATE_TEST_SUITE_P over cases that carry their own `name`.
struct ByName {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};

// A name generator for cases that are texts (JSON documents, URLs): CaseName of the text.
struct ByText {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return CaseName(info.param);
  }
};

}  // namespace testsupport
