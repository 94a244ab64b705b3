// Windows that the browser closes before the user touched their pages: the browser asks an
// untouched page no leave question, yet each such close is the shell's close, with the backup
// dialogue and the close completion, on the start page, during a start and on the tenant's
// page; a page that goes without asking at all still gets the dialogue before the shell ends.
// Nothing here gives a page a user activation: the pages are only looked at.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "backend_supervision/backup_dialogue.h"
#include "backend_supervision/close_completion.h"
#include "instance_control/startup_log.h"
#include "main_road_support.h"

namespace belvanto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kBackupDue = R"({"pending":true,"pending_reason":"Monatsende erreicht."})";

enum class Stage {
  start_page,   // the window's start page, nothing chosen
  start,        // a tenant chosen in the selector whose backend is not ready yet
  tenant_page,  // the isolated run's tenant page
};

struct UntouchedCase {
  const char* name;
  bool multi_tenant;  // the selector first; else the isolated run of M1
  Stage stage;
  const char* window;  // whose page goes
  bool drop;           // the page goes without being asked; else the browser's own close
  const char* answers;  // the boxes in turn
  std::vector<std::string> captions;  // the boxes shown, in order
  std::optional<int> exit_code;       // nothing: the window stays
};

void PrintTo(const UntouchedCase& c, std::ostream* os) { *os << c.name; }

class UntouchedClose : public IsolatedRoad, public testing::WithParamInterface<UntouchedCase> {
 protected:
  void SetUp() override {
    IsolatedRoad::SetUp();
    if (GetParam().multi_tenant) leave_isolated_context(shell);
  }

  // Every start-failure log of the test's data.
  std::vector<std::string> failure_logs() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(shell.temp(), fs::directory_options::skip_permission_denied)) {
      if (entry.path().filename() == kStartFailureLogName) found.push_back(entry.path().string() + ": " + read_file(entry.path()));
    }
    return found;
  }
};

TEST_P(UntouchedClose, IsTheShellsClose) {
  const UntouchedCase& c = GetParam();
  shell.set("BELVANTO_TEST_MESSAGE_BOX_ANSWER", c.answers);
  if (c.stage == Stage::tenant_page) shell.set("BELVANTO_DOUBLE_BACKUP_STATUS", kBackupDue);
  // The chosen tenant's backend takes long to get ready: its start is still under way.
  if (c.stage == Stage::start) shell.set("BELVANTO_DOUBLE_MODE", "late-ready:60000");
  const std::string start_page = "document.readyState === 'complete' && location.pathname === '/index.html'";

  Child child = shell.start();
  if (c.stage == Stage::tenant_page) {
    ASSERT_TRUE(wait_until([&] { return fs::exists(result_file()); }, 40s)) << child.errors() << ended_early(child);
  } else if (c.multi_tenant) {
    ASSERT_TRUE(shell.inspect_until("selector", start_page + " && document.querySelectorAll('#tenants .tenant-row').length === 2"))
        << child.errors();
    if (c.stage == Stage::start) {
      shell.inspect("selector", "belvanto.invoke('select_tenant', {id: 'M2'}); true");
      ASSERT_TRUE(shell.inspect_until("main", start_page)) << child.errors();
      ASSERT_TRUE(wait_until([&] { return fs::exists(request_log()); }, 20s)) << "the backend did not start";
      ASSERT_TRUE(shell.window("selector").has_value());
    }
  } else {
    ASSERT_TRUE(shell.inspect_until("main", start_page)) << child.errors();
    ASSERT_TRUE(wait_until([&] { return fs::exists(request_log()); }, 20s)) << "the backend did not start";
  }

  ASSERT_TRUE(c.drop ? shell.drop_page(c.window) : shell.close_page(c.window));
  if (c.exit_code) {
    const auto code = child.wait_for(30s);
    ASSERT_TRUE(code.has_value()) << "the shell runs on: " << joined(shell.events());
    EXPECT_EQ(*code, *c.exit_code) << child.errors();
    // The start it ended reported nothing, and no window of it came up later.
    EXPECT_EQ(failure_logs(), std::vector<std::string>{});
    EXPECT_FALSE(c.stage == Stage::start && has_request(request_log(), "GET", "/logout"));
    // TearDown: the backend and the browser went with the shell.
  } else {
    ASSERT_TRUE(wait_until([&] { return json_lines(box_log()).size() >= c.captions.size(); }, 20s)) << child.errors();
    // The window stays with its page, or one comes back there.
    EXPECT_TRUE(shell.inspect_until(c.window, "location.origin === '" + origin() + "'", 20s)) << joined(shell.events());
    EXPECT_TRUE(child.running());
  }
  const auto events = shell.events();
  EXPECT_NE(std::find(events.begin(), events.end(), std::string("close ") + c.window), events.end()) << joined(events);
  std::vector<std::string> captions;
  for (const auto& box : json_lines(box_log())) captions.push_back(box["caption"]);
  EXPECT_EQ(captions, c.captions) << joined(captions);
  if (!c.exit_code) {
    child.kill();
    child.wait_for(10s);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Closes, UntouchedClose,
    testing::Values(
        UntouchedCase{"selector_nothing_chosen", true, Stage::start_page, "selector", false, "", {}, 0},
        UntouchedCase{"selector_during_a_start", true, Stage::start, "selector", false, "", {}, 0},
        UntouchedCase{"main_on_its_start_page", true, Stage::start, "main", false, "", {}, 0},
        UntouchedCase{"isolated_main_on_its_start_page", false, Stage::start, "main", false, "", {}, 0},
        UntouchedCase{"tenant_page_backup_made", false, Stage::tenant_page, "main", false, "1",
                      {kBackupCaption, kAppMessageCaption}, 0},
        UntouchedCase{"tenant_page_both_questions_refused", false, Stage::tenant_page, "main", false, "2,2",
                      {kBackupCaption, kSkipCaption}, std::nullopt},
        // A page that goes without asking cannot stay: the questions are asked all the same,
        // and where they keep the window, a tenant window of the running backend comes back.
        UntouchedCase{"tenant_page_gone_without_asking", false, Stage::tenant_page, "main", true, "2,2",
                      {kBackupCaption, kSkipCaption}, std::nullopt},
        UntouchedCase{"tenant_page_gone_backup_made", false, Stage::tenant_page, "main", true, "1",
                      {kBackupCaption, kAppMessageCaption}, 0},
        UntouchedCase{"main_gone_during_a_start", true, Stage::start, "main", true, "", {}, 0}),
    [](const testing::TestParamInfo<UntouchedCase>& info) { return std::string(info.param.name); });

// The tenant window's start page is the splash while its backend starts: the selection is the
// selector's, which still shows the list beside it.
TEST_F(IsolatedRoad, TheTenantWindowsStartPageIsTheSplash) {
  leave_isolated_context(shell);
  shell.set("BELVANTO_DOUBLE_MODE", "late-ready:60000");
  Child child = shell.start();
  ASSERT_TRUE(shell.inspect_until("selector", "document.querySelectorAll('#tenants .tenant-row').length === 2"))
      << child.errors();
  shell.inspect("selector", "belvanto.invoke('select_tenant', {id: 'M2'}); true");
  ASSERT_TRUE(shell.inspect_until("main", "document.readyState === 'complete' && location.pathname === '/index.html'"))
      << child.errors();
  // The page's own question was answered before this one: what it drew from the answer is there.
  const json page = shell.inspect(
      "main",
      "belvanto.invoke('startup_state').then(v => ({selection: v.selectionRequired,"
      " list: !document.getElementById('tenants').hidden, rows: document.querySelectorAll('.tenant-row').length,"
      " add: !document.getElementById('add-tenant').hidden, spinner: !document.getElementById('spinner').hidden,"
      " status: document.getElementById('status').textContent}))");
  EXPECT_EQ(page, (json{{"selection", false}, {"list", false}, {"rows", 0}, {"add", false}, {"spinner", true},
                        {"status", "Anwendung wird gestartet ..."}}))
      << page.dump();
  EXPECT_EQ(shell.inspect("selector", "document.querySelectorAll('#tenants .tenant-row').length"), 2);
  child.kill();
  child.wait_for(10s);
}

}  // namespace
}  // namespace belvanto::test
