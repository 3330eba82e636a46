#include "quop/utils/topic_check.h"

#include <gtest/gtest.h>

namespace quop {
namespace {

TEST(ValidatePublishTopic, AcceptsOnlyTopicsThatCanBePublishedOn) {
  struct Case {
    std::string topic;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"pt:j1/mt:rsp/rt:app/rn:tool/ad:1", true},
      {"/", true},
      {"caf\xc3\xa9/\xf0\x9f\x94\x8c", true},
      {std::string(65535, 'a'), true},
      {"", false},
      {std::string(65536, 'a'), false},
      {std::string(70000, 'a'), false},
      {"wild/#", false},
      {"a/+/b", false},
      {std::string("a\0b", 3), false},
      {"bad\xff", false},
      {"cut\xc3", false},
      {"overlong\xc0\xaf", false},
      {"surrogate\xed\xa0\x80", false},
      {"above\xf4\x90\x80\x80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidatePublishTopic(c.topic).has_value(), c.valid) << c.topic.substr(0, 40);
  }
}

TEST(ValidateTopicFilter, AcceptsWildcardsOnlyAsWholeLevels) {
  struct Case {
    std::string filter;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"pt:j1/mt:evt/#", true},
      {"#", true},
      {"+", true},
      {"a/+/b", true},
      {"+/+/#", true},
      {"/", true},
      {"", false},
      {"bad/#/filter", false},
      {"a/b#", false},
      {"a/#b", false},
      {"a/b+/c", false},
      {"a/++", false},
      {std::string(65536, 'a'), false},
      {std::string("a\0b", 3), false},
      {"bad\xff/#", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateTopicFilter(c.filter).has_value(), c.valid) << c.filter.substr(0, 40);
  }
}

}  // namespace
}  // namespace quop
