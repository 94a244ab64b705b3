// The shell's navigations of a window go one at a time: one asked for while the previous is on
// its way waits until that one has committed or ended, and of several that wait the last one
// goes; one the browser dropped before asking for its document goes again. The events come in the orders
// the browser gives them, the commit also before the answer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "webview/devtools/shell_navigations.h"

namespace belvanto::webview::devtools {
namespace {

// One step of a case: what happens, and the address that must go out after it ("" for none).
struct Step {
  enum Kind { ask, answer, answer_failed, answer_aborted, resume, close, request, start, commit, stop, reset } kind;
  std::string text;  // the address asked for, or the loader answered or committed
  std::string sent;
};

struct NavigationCase {
  const char* name;
  std::vector<Step> steps;
};

class ShellNavigationOrder : public testing::TestWithParam<NavigationCase> {};

TEST_P(ShellNavigationOrder, SendsEachOnlyWhenTheOneBeforeHasCommittedOrEnded) {
  ShellNavigations navigations;
  unsigned last_serial = 0;
  int index = 0;
  for (const Step& step : GetParam().steps) {
    std::optional<ShellNavigations::Send> sent;
    switch (step.kind) {
      case Step::ask: sent = navigations.ask(step.text); break;
      case Step::answer: sent = navigations.answered(last_serial, step.text); break;
      case Step::answer_failed: sent = navigations.answered(last_serial, std::nullopt); break;
      case Step::answer_aborted: sent = navigations.answered(last_serial, std::nullopt, true); break;
      case Step::resume: sent = navigations.resume(); break;
      case Step::close:
        navigations.close_asked();
        EXPECT_EQ(navigations.pausing(), !step.sent.empty()) << "step " << index;
        if (navigations.pausing()) sent = navigations.resume();
        break;
      case Step::start: navigations.started(step.text); break;
      case Step::commit: sent = navigations.committed(step.text); break;
      case Step::stop: sent = navigations.stopped(); break;
      case Step::request: navigations.requested(); break;
      case Step::reset: navigations.reset(); break;
    }
    EXPECT_EQ(sent ? sent->url : std::string(), step.sent) << "step " << index;
    if (sent) last_serial = sent->serial;
    ++index;
  }
}

using S = Step;
const NavigationCase kCases[] = {
    {"one_alone",
     {{S::ask, "a", "a"}, {S::start, "L1", ""}, {S::answer, "L1", ""}, {S::commit, "L1", ""}, {S::ask, "b", "b"}}},
    // The start page still commits when the shell asks for the tenant's page: it waits for it,
    // also past the end of the loading of the document before it.
    {"second_waits_for_the_commit",
     {{S::ask, "start", "start"}, {S::commit, "L0", ""}, {S::stop, "", ""}, {S::start, "L1", ""},
      {S::answer, "L1", ""}, {S::ask, "tenant", ""}, {S::commit, "L1", "tenant"}}},
    {"second_asked_before_the_answer",
     {{S::ask, "start", "start"}, {S::ask, "tenant", ""}, {S::start, "L1", ""}, {S::answer, "L1", ""},
      {S::commit, "L1", "tenant"}}},
    {"commit_before_the_answer",
     {{S::ask, "start", "start"}, {S::ask, "tenant", ""}, {S::start, "L1", ""}, {S::commit, "L1", ""},
      {S::answer, "L1", "tenant"}}},
    {"the_last_of_those_waiting_goes",
     {{S::ask, "a", "a"}, {S::ask, "b", ""}, {S::ask, "c", ""}, {S::answer, "L1", ""}, {S::commit, "L1", "c"},
      {S::answer, "L2", ""}, {S::commit, "L2", ""}}},
    {"a_failed_one_lets_the_next_go", {{S::ask, "a", "a"}, {S::ask, "b", ""}, {S::answer_failed, "", "b"}}},
    // No document comes (an empty answer, a download): the end of the loading lets the next go.
    {"no_document_then_stopped",
     {{S::ask, "a", "a"}, {S::ask, "b", ""}, {S::start, "L1", ""}, {S::answer, "L1", ""}, {S::stop, "", "b"}}},
    {"started_and_stopped_before_the_answer",
     {{S::ask, "a", "a"}, {S::ask, "b", ""}, {S::start, "L1", ""}, {S::stop, "", ""}, {S::answer, "L1", "b"}}},
    // The stop of the document before, between the shell's sending and its navigation's start,
    // is not its end.
    {"a_stop_before_the_start_is_the_previous_documents",
     {{S::ask, "a", "a"}, {S::ask, "b", ""}, {S::stop, "", ""}, {S::answer, "L1", ""}, {S::stop, "", ""},
      {S::start, "L1", ""}, {S::commit, "L1", "b"}}},
    {"a_stop_before_the_start_and_an_early_answer",
     {{S::ask, "a", "a"}, {S::ask, "b", ""}, {S::stop, "", ""}, {S::start, "L1", ""}, {S::answer, "L1", ""},
      {S::stop, "", "b"}}},
    // Sent in the moment between a commit's report and the browser taking it in, the browser
    // drops it before asking for its document: it goes again; one asked for since goes in its
    // place.
    {"dropped_before_its_request_goes_again",
     {{S::ask, "start", "start"}, {S::start, "L1", ""}, {S::answer, "L1", ""}, {S::commit, "L1", ""},
      {S::ask, "tenant", "tenant"}, {S::start, "L2", ""}, {S::answer_aborted, "", ""}, {S::resume, "", "tenant"},
      {S::start, "L3", ""},
      {S::request, "", ""}, {S::answer, "L3", ""}, {S::commit, "L3", ""}, {S::ask, "b", "b"}}},
    {"dropped_with_a_newer_one_waiting",
     {{S::ask, "tenant", "tenant"}, {S::ask, "newer", ""}, {S::answer_aborted, "", "newer"}}},
    // One asked for during the pause goes in the dropped one's place, once the pause ends.
    {"asked_for_during_the_pause",
     {{S::ask, "tenant", "tenant"}, {S::answer_aborted, "", ""}, {S::ask, "newer", ""}, {S::resume, "", "newer"},
      {S::resume, "", ""}}},
    {"a_resume_without_a_pause_sends_nothing", {{S::ask, "a", "a"}, {S::resume, "", ""}, {S::answer, "L1", ""}}},
    {"reset_ends_the_pause", {{S::ask, "a", "a"}, {S::answer_aborted, "", ""}, {S::reset, "", ""}, {S::resume, "", ""}}},
    // Aborted after its request (refused, an empty answer) or failed otherwise: not again.
    {"aborted_after_its_request_is_not_sent_again",
     {{S::ask, "a", "a"}, {S::request, "", ""}, {S::answer_aborted, "", ""}, {S::ask, "b", "b"}}},
    {"a_plain_failure_is_not_sent_again",
     {{S::ask, "a", "a"}, {S::answer_failed, "", ""}, {S::commit, "Lx", ""}, {S::stop, "", ""}, {S::ask, "b", "b"}}},
    {"sent_again_at_most_three_times",
     {{S::ask, "t", "t"}, {S::answer_aborted, "", ""}, {S::resume, "", "t"}, {S::answer_aborted, "", ""},
      {S::resume, "", "t"}, {S::answer_aborted, "", ""}, {S::resume, "", "t"}, {S::answer_aborted, "", ""},
      {S::resume, "", ""}, {S::ask, "u", "u"}, {S::answer_aborted, "", ""}, {S::resume, "", "u"}}},
    // The user's close gives up the shell's navigation on its way (the hand-over to the
    // tenant's page): turned down, the close wins, and the navigation goes again after it, in
    // whichever order the browser reports the abort and the close's question.
    {"given_up_for_a_close_goes_again_after_it",
     {{S::ask, "tenant", "tenant"}, {S::request, "", ""}, {S::close, "", ""}, {S::answer_aborted, "", ""}, {S::resume, "", "tenant"},
      {S::start, "L2", ""}, {S::answer, "L2", ""}, {S::commit, "L2", ""}, {S::close, "", ""}}},
    {"aborted_before_the_closes_question",
     {{S::ask, "tenant", "tenant"}, {S::request, "", ""}, {S::answer_aborted, "", ""}, {S::close, "", "tenant"},
      {S::close, "", ""}}},
    {"stopped_without_its_document_for_a_close",
     {{S::ask, "tenant", "tenant"}, {S::start, "L1", ""}, {S::answer, "L1", ""}, {S::request, "", ""},
      {S::close, "", ""}, {S::stop, "", ""}, {S::resume, "", "tenant"}}},
    {"a_close_after_the_commit_sends_nothing",
     {{S::ask, "a", "a"}, {S::answer, "L1", ""}, {S::commit, "L1", ""}, {S::close, "", ""}}},
    {"a_lost_one_is_forgotten_once_a_document_commits",
     {{S::ask, "a", "a"}, {S::request, "", ""}, {S::answer_aborted, "", ""}, {S::commit, "L9", ""}, {S::close, "", ""}}},
    // The window took a popup's page: what the old page had on its way is forgotten.
    {"reset_forgets_the_one_on_its_way",
     {{S::ask, "a", "a"}, {S::reset, "", ""}, {S::ask, "b", "b"}, {S::ask, "c", ""}, {S::commit, "Lx", ""},
      {S::answer, "L2", ""}, {S::commit, "L2", "c"}}},
    {"reset_drops_the_waiting_one",
     {{S::ask, "a", "a"}, {S::ask, "b", ""}, {S::reset, "", ""}, {S::stop, "", ""}, {S::ask, "c", "c"}}},
    {"events_while_idle_change_nothing",
     {{S::commit, "L9", ""}, {S::stop, "", ""}, {S::ask, "a", "a"}, {S::answer, "L1", ""}, {S::stop, "", ""},
      {S::ask, "b", ""}, {S::commit, "L1", "b"}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ShellNavigationOrder, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<NavigationCase>& info) { return std::string(info.param.name); });

TEST(ShellNavigations, AnAnswerForAnotherSerialDoesNotSettle) {
  ShellNavigations navigations;
  const auto first = navigations.ask("a");
  ASSERT_TRUE(first);
  EXPECT_FALSE(navigations.ask("b"));
  EXPECT_FALSE(navigations.answered(first->serial + 1, std::nullopt));
  const auto next = navigations.answered(first->serial, std::nullopt);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->url, "b");
  EXPECT_NE(next->serial, first->serial);
}

// A leave question is the shell's navigation's while that one is on its way and has not asked
// for its document: not before it is sent, not once its document was asked for, not once the
// browser answered or dropped it.
TEST(ShellNavigations, IsBeforeItsRequestOnlyWhileSentAndNotYetAtItsDocument) {
  ShellNavigations navigations;
  EXPECT_FALSE(navigations.before_its_request());
  auto sent = navigations.ask("https://a.invalid/");
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(navigations.before_its_request());
  navigations.started("L1");
  EXPECT_TRUE(navigations.before_its_request());
  navigations.requested();
  EXPECT_FALSE(navigations.before_its_request());
  EXPECT_FALSE(navigations.answered(sent->serial, std::string("L1")).has_value());
  EXPECT_FALSE(navigations.before_its_request());
  navigations.committed("L1");
  EXPECT_FALSE(navigations.before_its_request());

  // Dropped before its request: while it pauses, a question is not its own (a close that
  // aborted it asks next); sent again, on its way again until it fails for good.
  auto second = navigations.ask("https://a.invalid/b");
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(navigations.answered(second->serial, std::nullopt, true).has_value());
  EXPECT_TRUE(navigations.pausing());
  EXPECT_FALSE(navigations.before_its_request());
  auto again = navigations.resume();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->url, "https://a.invalid/b");
  EXPECT_FALSE(navigations.pausing());
  EXPECT_TRUE(navigations.before_its_request());
  EXPECT_FALSE(navigations.answered(again->serial, std::nullopt, false).has_value());
  EXPECT_FALSE(navigations.before_its_request());
}

}  // namespace
}  // namespace belvanto::webview::devtools
