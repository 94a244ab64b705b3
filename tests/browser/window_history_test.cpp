// The shell's windows have no history before the page the shell put them on: going back in the
// selector, on the tenant window's start page or in a new popup leaves the page where it is,
// instead of the empty document the window was opened on.
#include <gtest/gtest.h>

#include "main_road_support.h"

namespace belvanto::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

enum class Where { selector, tenant_start_page, popup };

struct HistoryCase {
  const char* name;
  Where where;
};

void PrintTo(const HistoryCase& c, std::ostream* os) { *os << c.name; }

class WindowHistory : public IsolatedRoad, public testing::WithParamInterface<HistoryCase> {
 protected:
  void SetUp() override {
    IsolatedRoad::SetUp();
    if (GetParam().where != Where::popup) leave_isolated_context(shell);
    // The chosen tenant's backend is slow: its window stays on its start page.
    if (GetParam().where == Where::tenant_start_page) shell.set("BELVANTO_DOUBLE_MODE", "late-ready:60000");
  }
};

TEST_P(WindowHistory, HasNothingBeforeTheShellsPage) {
  const std::string start_page = "document.readyState === 'complete' && location.pathname === '/index.html'";
  Child child = shell.start();
  std::string label;
  std::string shown;  // a test of what the window shows
  switch (GetParam().where) {
    case Where::selector:
      label = "selector";
      shown = start_page + " && document.querySelectorAll('#tenants .tenant-row').length === 2";
      break;
    case Where::tenant_start_page:
      label = "main";
      shown = start_page;
      ASSERT_TRUE(shell.inspect_until("selector", start_page + " && document.querySelectorAll('#tenants .tenant-row').length === 2"))
          << child.errors();
      shell.inspect("selector", "belvanto.invoke('select_tenant', {id: 'M2'}); true");
      break;
    case Where::popup:
      label = "local-popup-1";
      shown = "document.readyState === 'complete' && location.pathname === '/popup' && document.body.innerText.length > 0";
      ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(result_file()); }, 40s)) << child.errors();
      shell.eval("main", "window.open('/popup'); 0");
      break;
  }
  ASSERT_TRUE(shell.inspect_until(label, shown)) << child.errors() << joined(shell.events());
  // Only the page itself is in the window's history.
  EXPECT_TRUE(shell.inspect_until(label, "history.length === 1", 10s));
  const std::string before = shell.inspect(label, "location.href + ' ' + document.title");

  // Back, as Alt+Left or the context menu's "Zurück" does, and back again in case the first one
  // had anywhere to go.
  shell.inspect(label, "history.back(); 0");
  std::this_thread::sleep_for(1s);
  shell.inspect(label, "history.back(); 0");
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(shell.inspect_until(label, shown, 5s));
  EXPECT_EQ(shell.inspect(label, "location.href + ' ' + document.title"), before) << child.errors();
  child.kill();
  child.wait_for(10s);
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowHistory,
                         testing::Values(HistoryCase{"selector", Where::selector},
                                         HistoryCase{"tenant_start_page", Where::tenant_start_page},
                                         HistoryCase{"popup", Where::popup}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace belvanto::test
