// Whether a leave question is a navigation's, told from the events that came right before it,
// in sequences the browser gives (measured: reload, going back, the shell's navigation, and the
// navigations that end without a document).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "webview/devtools/leave_question.h"

namespace belvanto::test {
namespace {

using nlohmann::json;
using webview::devtools::LeaveQuestionTie;

// `kMain` is passed to `observe` as the top frame's id, so events carrying "CHILD" or any other
// `frameId` belong to sub-frames.
constexpr const char* kMain = "MAIN";

struct Event {
  const char* method;
  json params;
};

// The `loaderId` "NEW" marks the announced navigation's document. `lifecycle("NEW")` is that new
// document's event, which ends the tie, while `lifecycle("OLD")` is the old document's and keeps
// it.
Event started(const char* type = "reload", const char* frame = kMain) {
  return {"Page.frameStartedNavigating", {{"frameId", frame}, {"loaderId", "NEW"}, {"navigationType", type}}};
}
Event frame_event(const char* method, const char* frame = kMain) { return {method, {{"frameId", frame}}}; }
Event question(const char* type = "beforeunload") { return {"Page.javascriptDialogOpening", {{"type", type}}}; }
Event lifecycle(const char* loader) { return {"Page.lifecycleEvent", {{"frameId", kMain}, {"loaderId", loader}, {"name", "networkIdle"}}}; }
// `resourceType` "Document" on the main frame ends the tie; other types, or a Document request
// from a child frame, leave it standing.
Event paused(const char* type, const char* frame = kMain) {
  return {"Fetch.requestPaused", {{"frameId", frame}, {"resourceType", type}}};
}
Event console() { return {"Runtime.consoleAPICalled", {{"type", "log"}}}; }

struct Case {
  const char* name;
  // `observe` returns a verdict for every event, but only the one returned for this last event is
  // compared.
  std::vector<Event> events;  // the last is the question
  bool navigation;
};

// The cases split the events into two groups. The old document's life, child frames' navigations,
// console output, the main frame's `frameStartedLoading` and the guard's own bindings keep the
// tie. The main frame stopping loading, its document request or commit, its new script world, a
// download, any other binding, a same-document navigation, an alert and a repeated question all
// break it. A `frameRequestedNavigation` ties only with `disposition` "currentTab" and a reason
// that is not a refresh.
TEST(LeaveQuestionTie, IsTheNavigationsOnlyRightAfterItsAnnouncement) {
  const Case cases[] = {
      {"a close with nothing before", {question()}, false},
      {"reload", {started("reload"), frame_event("Page.frameStartedLoading"), console(), question()}, true},
      {"going back", {started("historyDifferentDocument"), frame_event("Page.frameStartedLoading"), question()}, true},
      {"the shell's navigation", {started("differentDocument"), frame_event("Page.frameStartedLoading"), question()}, true},
      {"the old document's life between",
       {started(), lifecycle("OLD"), paused("Image"), {"Page.loadEventFired", {{"timestamp", 1}}},
        {"Runtime.executionContextCreated", {{"context", {{"auxData", {{"frameId", "CHILD"}}}}}}},
        frame_event("Page.frameStoppedLoading", "CHILD"),
        frame_event("Page.frameStartedLoading", "CHILD"), paused("Document", "CHILD"), question()},
       true},
      {"a blob download", {started("differentDocument"), frame_event("Page.frameStartedLoading"), frame_event("Page.frameStoppedLoading"), question()}, false},
      {"a document asked for", {started("differentDocument"), paused("Document"), question()}, false},
      {"the new document's own life", {started(), lifecycle("NEW"), question()}, false},
      {"a commit", {started(), {"Page.frameNavigated", {{"frame", {{"id", kMain}}}}}, question()}, false},
      {"the new document's script world",
       {started(), {"Runtime.executionContextCreated", {{"context", {{"auxData", {{"frameId", kMain}}}}}}}, question()},
       false},
      {"a download begins", {started(), {"Page.downloadWillBegin", {{"frameId", kMain}}}, question()}, false},
      {"the page calls the shell", {started(), {"Runtime.bindingCalled", {{"name", "x"}}}, question()}, false},
      {"within the document", {started("sameDocument"), question()}, false},
      {"a form of another origin's frame sent to the top page",
       {{"Page.frameRequestedNavigation", {{"frameId", kMain}, {"reason", "formSubmissionPost"}, {"disposition", "currentTab"}}},
        frame_event("Page.frameScheduledNavigation"), question()},
       true},
      // A meta refresh is the page's own: its question was put before the browser heard of it.
      {"a close during the page's own meta refresh",
       {{"Page.frameRequestedNavigation", {{"frameId", kMain}, {"reason", "metaTagRefresh"}, {"disposition", "currentTab"}}},
        frame_event("Page.frameScheduledNavigation"), started("differentDocument"), frame_event("Page.frameStartedLoading"),
        question()},
       false},
      {"a reload after the page's own refresh",
       {{"Page.frameRequestedNavigation", {{"frameId", kMain}, {"reason", "httpHeaderRefresh"}}}, started("differentDocument"),
        started("reload"), question()},
       true},
      {"a reload after a refresh called off",
       {{"Page.frameRequestedNavigation", {{"frameId", kMain}, {"reason", "metaTagRefresh"}}},
        frame_event("Page.frameClearedScheduledNavigation"), started("reload"), question()},
       true},
      {"a request for a new window", {{"Page.frameRequestedNavigation", {{"frameId", kMain}, {"disposition", "newWindow"}}}, question()},
       false},
      {"a request the page called off",
       {{"Page.frameRequestedNavigation", {{"frameId", kMain}}}, frame_event("Page.frameClearedScheduledNavigation"), question()},
       false},
      {"a frame's navigation", {started("differentDocument", "CHILD"), question()}, false},
      // A frame that reloads itself often (every 20 ms) navigates between F5 and its question.
      {"a frame navigates between the reload and its question",
       {started("reload"), started("differentDocument", "CHILD"), frame_event("Page.frameStartedLoading", "CHILD"),
        {"Page.frameRequestedNavigation", {{"frameId", "CHILD"}, {"disposition", "currentTab"}}},
        started("differentDocument", "CHILD"), frame_event("Page.frameStartedLoading"),
        {"Runtime.executionContextDestroyed", {{"executionContextId", 7}}},
        {"Page.frameNavigated", {{"frame", {{"id", "CHILD"}, {"parentId", kMain}, {"loaderId", "C2"}}}}},
        {"Runtime.executionContextCreated", {{"context", {{"auxData", {{"frameId", "CHILD"}}}}}}},
        frame_event("Page.frameStoppedLoading", "CHILD"),
        {"Network.requestWillBeSent", {{"frameId", "CHILD"}, {"type", "Document"}, {"requestId", "R1"}}},
        {"Network.loadingFinished", {{"requestId", "R1"}}}, question()},
       true},
      {"the navigation's own document request on the network",
       {started("reload"), {"Network.requestWillBeSent", {{"frameId", kMain}, {"type", "Document"}}}, question()},
       false},
      // Events of a shape the browser does not give must not take the reader down.
      {"a script world without its details", {started(), {"Runtime.executionContextCreated", json::object()}, question()}, false},
      {"a script world without a frame",
       {started(), {"Runtime.executionContextCreated", {{"context", {{"id", 3}}}}}, question()},
       false},
      {"the guard's report of the page's handlers between",
       {started(), {"Runtime.bindingCalled", {{"name", "__belvantoPageAsks"}, {"payload", "fragt"}}}, question()},
       true},
      {"the guard's report that the page's task is done between",
       {started(), {"Runtime.bindingCalled", {{"name", "__belvantoPageBusy"}, {"payload", "frei"}}}, question()},
       true},
      {"an alert", {started(), question("alert")}, false},
      {"a second question", {started(), question(), frame_event("Page.frameStartedLoading"), question()}, false},
  };
  // A new tie per case ensures that no state from an earlier sequence carries into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeaveQuestionTie tie;
    bool last = false;
    for (const auto& event : c.events) last = tie.observe(event.method, event.params, kMain);
    EXPECT_EQ(last, c.navigation);
  }
}

// The page's own question on a navigation is the user's: never let through, never taken for a
// close; a close stays a close (the shell's dialogue alone) whatever the page's handlers say.
TEST(LeaveAnswer, LeavesThePagesOwnQuestionOnANavigationToTheUser) {
  using webview::devtools::LeaveAnswer;
  using webview::devtools::PageAsks;
  // `navigation` is the tie's verdict and `report` is the guard's text. `PageAsks::from_report`
  // turns that text into its kind before `leave_answer` sees it.
  struct AnswerCase {
    const char* name;
    const char* type;
    bool navigation;   // the tie's verdict
    const char* report;  // the guard's
    LeaveAnswer answer;
  };
  // Only "beforeunload" gets an answer; alert and confirm give `none`. On a navigation, a silent
  // page is left and a page that asks goes to the user. Without a navigation, "eigene" also goes
  // to the user, while "fragt", "" and any unknown text such as "ja" all end as `close`.
  const AnswerCase cases[] = {
      {"reload, page silent", "beforeunload", true, "", LeaveAnswer::leave},
      {"reload, page asks", "beforeunload", true, "fragt", LeaveAnswer::ask_user},
      {"the page's own link, page asks", "beforeunload", false, "eigene", LeaveAnswer::ask_user},
      {"close, page silent", "beforeunload", false, "", LeaveAnswer::close},
      {"close, page asks", "beforeunload", false, "fragt", LeaveAnswer::close},
      {"an unknown report", "beforeunload", false, "ja", LeaveAnswer::close},
      {"an alert", "alert", false, "fragt", LeaveAnswer::none},
      {"a confirm on a navigation", "confirm", true, "eigene", LeaveAnswer::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `leave_answer` reads only the dialog's `type` from the params object, plus the verdict and
    // the parsed report.
    EXPECT_EQ(webview::devtools::leave_answer({{"type", c.type}}, c.navigation, PageAsks::from_report(c.report)), c.answer);
  }
}

}  // namespace
}  // namespace belvanto::test
