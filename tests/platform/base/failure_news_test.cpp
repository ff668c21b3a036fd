// The retry task's news: which outcomes are told, and the count a recovery reports.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/base/failure_news.h"

namespace ql {
namespace {

TEST(FailureNews, ToldWhenTheCauseAppearsOrChanges) {
  // An outcome: a failure's cause, or nullopt for a success. Told: Failed's answer, or the count
  // Succeeded returns.
  struct Step {
    std::optional<std::string> cause;
    uint64_t told;
  };
  const std::vector<Step> steps = {
      {std::nullopt, 0},  // a success with no failure before it is not news
      {"refused", 1}, {"refused", 0}, {"refused", 0},
      {"no such file", 1}, {"refused", 1},
      {std::nullopt, 5}, {std::nullopt, 0},
      {"refused", 1},  // the same cause again after a success
      {"", 1}, {"", 0},  // an empty cause is a failure like any other
      {std::nullopt, 3},
  };
  FailureNews news;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    if (steps[i].cause) {
      EXPECT_EQ(news.Failed(*steps[i].cause), steps[i].told == 1);
      EXPECT_TRUE(news.Failing());
    } else {
      EXPECT_EQ(news.Succeeded(), steps[i].told);
      EXPECT_FALSE(news.Failing());
    }
  }
}

}  // namespace
}  // namespace ql
