// dezectl's answers to the library's questions without a terminal: the download's retry
// question by the retry budget, every other yes/no box by --yes, whatever its text says.
#include <gtest/gtest.h>

#include <cstdio>

#include "cli_prompter.h"
#include "ops/request_boxes.h"

namespace deze::test {
namespace {

TEST(CliPrompterTest, RetriesFollowTheBudgetAndBoxesFollowYes) {
  struct Case {
    const char* name;
    int budget;
    bool assumeYes;
    std::vector<bool> retries;  // AskDownloadRetry's answers, in turn
    bool box;                   // a yes/no box worded as the download question
  };
  const Case cases[] = {
      {"budget of two", 2, false, {true, true, false}, false},
      {"no budget", 0, false, {false}, false},
      {"--yes answers boxes, not retries", 0, true, {false}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client::StopToken stop;
    FILE* talk = std::tmpfile();
    ASSERT_NE(talk, nullptr);
    cli::CliPrompter prompter(stop, "COM4", -1, talk);
    cli::AskPolicy policy;
    policy.retryBudget = c.budget;
    policy.assumeYes = c.assumeYes;
    prompter.SetPolicy(policy);
    const BoxResult box =
        prompter.ShowBox({kBoxFwDownloadQuestion, "", BoxIcon::Exclamation, BoxButtons::YesNo});
    EXPECT_EQ(box == BoxResult::Yes, c.box);
    EXPECT_EQ(prompter.DownloadQuestions(), 0) << "a box is not a retry question";
    for (std::size_t i = 0; i < c.retries.size(); ++i)
      EXPECT_EQ(prompter.AskDownloadRetry(), c.retries[i]) << i;
    EXPECT_EQ(prompter.DownloadQuestions(), static_cast<int>(c.retries.size()));
    std::fclose(talk);
  }
}

TEST(CliPrompterTest, NoRetryOnceStopped) {
  client::StopToken stop;
  FILE* talk = std::tmpfile();
  ASSERT_NE(talk, nullptr);
  cli::CliPrompter prompter(stop, "COM4", -1, talk);
  cli::AskPolicy policy;
  policy.retryBudget = 3;
  prompter.SetPolicy(policy);
  stop.Request();
  EXPECT_FALSE(prompter.AskDownloadRetry());
  std::fclose(talk);
}

}  // namespace
}  // namespace deze::test
