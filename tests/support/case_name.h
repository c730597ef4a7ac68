// Names of parameterised test cases, made from the case's own label so that
// every row of a table is a test of its own in listings and ctest.
#ifndef VOSTREL_TESTS_SUPPORT_CASE_NAME_H
#define VOSTREL_TESTS_SUPPORT_CASE_NAME_H

#include <cctype>
#include <string>

#include <gtest/gtest.h>

// "output with a zero dimension" -> "OutputWithAZeroDimension"; anything
// but letters and digits separates words.
inline std::string CaseName(const std::string& label) {
  std::string name;
  bool word_start = true;
  for (const char ch : label) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (!std::isalnum(c)) {
      word_start = true;
      continue;
    }
    name += word_start ? static_cast<char>(std::toupper(c)) : ch;
    word_start = false;
  }
  return name;
}

// For INSTANTIATE_TEST_SUITE_P over records with a `label` member.
struct NameFromLabel {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return CaseName(info.param.label);
  }
};

#endif  // VOSTREL_TESTS_SUPPORT_CASE_NAME_H
