// The answers of the message-box test hook across the boxes of one process: a list answers
// the boxes in turn and its last value every further box. Each case runs in a fresh process,
// since the hook counts the boxes of its process.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/fs.h"
#include "platform/message_box.h"
#include "support/child.h"
#include "support/fixtures.h"
#include "support/helpers.h"
#include "support/param_name.h"

namespace belvanto::test {
namespace {

// Shows four boxes and prints their answers, separated by blanks.
BELVANTO_TEST_HELPER(four_boxes) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out += std::to_string(platform::show_message_box("Titel", "Box " + std::to_string(i), platform::kMbOkCancel));
    if (i < 3) out += " ";
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

struct AnswerCase {
  const char* label;
  const char* answers;  // nullptr: the variable is not set
  const char* shown;
};

class MessageBoxAnswers : public testing::TestWithParam<AnswerCase> {};

TEST_P(MessageBoxAnswers, AnswerTheBoxesInTurn) {
  TempDir dir;
  const std::string log = platform::path_to_utf8(dir / "boxes.log");
  ScopedEnv log_env("BELVANTO_TEST_MESSAGE_BOX_LOG", log.c_str());
  ScopedEnv answer("BELVANTO_TEST_MESSAGE_BOX_ANSWER", GetParam().answers);
  Child child = Child::helper("four_boxes");
  const auto code = child.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << child.errors();
  EXPECT_EQ(child.output(), GetParam().shown);
  // Every box is logged, whatever it was answered.
  const std::string text = read_file(dir / "boxes.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

INSTANTIATE_TEST_SUITE_P(Lists, MessageBoxAnswers,
                         testing::Values(AnswerCase{"one_for_all", "1", "1 1 1 1"},
                                         AnswerCase{"last_repeats", "2,1", "2 1 1 1"},
                                         AnswerCase{"more_than_boxes", "2,2,1,6,7", "2 2 1 6"},
                                         AnswerCase{"unset", nullptr, "2 2 2 2"},
                                         AnswerCase{"not_a_number", "1,x", "1 2 2 2"},
                                         AnswerCase{"empty", "", "2 2 2 2"}),
                         LabelName());

}  // namespace
}  // namespace belvanto::test
