// The title each window of the shell shows, read as the browser shows it for the window's page
// (in application mode that is the native window's title), with the built shell, the stand-in
// backend and a real headless browser: from the moment the window exists, once the tenant's
// first page (whose own title is the backend's) has loaded, and after a page set a title of its
// own.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "main_road_support.h"

namespace belvanto::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The title the browser shows for the window's page; empty while the shell has no such window.
std::string shown_title(ShellEnvironment& shell, const std::string& label) {
  const auto window = shell.window(label);
  return window ? window->value("shown_title", std::string()) : std::string();
}

// Whether the title is the address of one of the shell's pages as the browser shows it
// ("app.belvanto-shell.invalid/index.html", "m1.belvanto-shell.invalid/logout").
bool is_shell_page_address(const std::string& title) {
  const auto slash = title.find('/');
  return slash != std::string::npos && title.substr(0, slash).ends_with(".belvanto-shell.invalid");
}

// The titles the window showed when it first existed and once the script gave true. What the
// shell allows for a moment is left out of the first look: before the window's first document
// has loaded, no title or its browser's start address (the start page's own title is the
// shell's), and while a page of the window commits, that page's address or its own <title>
// until the shell's title reaches the new document (a page that replaces a popup's first, empty
// document of its own origin takes over that document's script world, where no script for new
// documents runs, so its own title shows longest). The second look takes whatever shows.
std::set<std::string> titles_until(ShellEnvironment& shell, const std::string& label, const std::string& script,
                                   const std::vector<std::string>& own_titles) {
  std::set<std::string> seen;
  const auto look = [&](bool first) {
    const std::string title = shown_title(shell, label);
    const bool passing = title.empty() || title.starts_with("data:text/html;charset=utf-8,") ||
                         is_shell_page_address(title) ||
                         std::find(own_titles.begin(), own_titles.end(), title) != own_titles.end();
    if (first && passing) return;
    seen.insert(title);
  };
  EXPECT_TRUE(wait_until([&] { return shell.window(label).has_value(); }, 40s)) << "no window " << label;
  look(true);
  EXPECT_TRUE(shell.eval_until(label, script, 40s)) << label << " never got to: " << script;
  look(false);
  return seen;
}

enum class TitleRoad { selector, chosen_tenant, isolated_run, blank_popup, page_popup };

struct TitleCase {
  const char* name;
  TitleRoad road;
  const char* label;
  const char* expected;
  const char* loaded;  // the script that tells the window's page has loaded
  // The own titles of the pages that commit in the window on the way there, which may show for
  // a moment at first.
  std::vector<std::string> own_titles;
};

class WindowTitles : public IsolatedRoad, public testing::WithParamInterface<TitleCase> {
 protected:
  // Gets the shell to the point where the case's window is about to open.
  Child start_road(TitleRoad road) {
    if (road == TitleRoad::isolated_run) return shell.start();
    leave_isolated_context(shell);
    Child child = shell.start();
    if (road == TitleRoad::selector) return child;
    EXPECT_TRUE(shell.eval_until("selector", "document.querySelectorAll('#tenants .tenant-row').length > 0"))
        << child.errors();
    if (road == TitleRoad::chosen_tenant) {
      shell.eval("selector", "belvanto.invoke('select_tenant', {id: 'M1'}); 0");
      return child;
    }
    EXPECT_TRUE(select_through_selector(shell, "M1")) << child.errors();
    shell.eval("main", "location.href = '/popup'; 0");
    EXPECT_TRUE(shell.eval_until("main", "location.pathname === '/popup' && document.readyState === 'complete'"));
    shell.eval("main", std::string("document.getElementById('") + (road == TitleRoad::blank_popup ? "leer" : "oeffnen") +
                           "').click(); 0");
    return child;
  }
};

TEST_P(WindowTitles, AreTheShellsFromTheFirstMomentAndStayWhenThePageSetsItsOwn) {
  const TitleCase& c = GetParam();
  Child child = start_road(c.road);
  const auto seen = titles_until(shell, c.label, c.loaded, c.own_titles);
  EXPECT_EQ(seen, std::set<std::string>{c.expected}) << child.errors();
  EXPECT_EQ(shell.window(c.label).value_or(json())["title"], std::string(c.expected));

  // The page names itself: the window keeps the shell's title, and so does the document.
  shell.eval(c.label, "document.title = 'Eigener Titel der Seite'; 0");
  EXPECT_EQ(shell.eval(c.label, "new Promise(r => setTimeout(() => r(document.title), 200))"), std::string(c.expected));
  EXPECT_EQ(shown_title(shell, c.label), std::string(c.expected));
  // A <title> the page puts in by hand, the same.
  shell.eval(c.label, "(() => { const t = document.createElement('title'); t.textContent = 'Noch einer';"
                      " document.head.prepend(t); return 0; })()");
  EXPECT_EQ(shell.eval(c.label, "new Promise(r => setTimeout(() => r(document.title), 200))"), std::string(c.expected));
  EXPECT_EQ(shown_title(shell, c.label), std::string(c.expected));
  EXPECT_TRUE(child.running());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowTitles,
    testing::Values(
        TitleCase{"Selector", TitleRoad::selector, "selector", "Belvanto \u2013 Mandantenauswahl",
                  "document.querySelectorAll('#tenants .tenant-row').length > 0", {"Belvanto startet"}},
        // From the splash through the tenant's first page, whose own title is the backend's.
        TitleCase{"ChosenTenant", TitleRoad::chosen_tenant, "main", "Belvanto \u2013 M1 \u2013 Kanzlei Nord",
                  "location.origin === 'https://m1.belvanto-shell.invalid' && document.readyState === 'complete'",
                  {"Belvanto startet", "Belvanto Testbackend"}},
        TitleCase{"IsolatedRun", TitleRoad::isolated_run, "main", "Belvanto Buildtest (x)",
                  "location.origin === 'https://m1.belvanto-shell.invalid' && document.readyState === 'complete'",
                  {"Belvanto startet", "Belvanto Testbackend"}},
        TitleCase{"BlankPopup", TitleRoad::blank_popup, "local-popup-1", "Belvanto \u2013 M1",
                  "location.href === 'about:blank' && document.readyState === 'complete'", {}},
        TitleCase{"PagePopup", TitleRoad::page_popup, "local-popup-1", "Belvanto \u2013 M1",
                  "location.pathname === '/popup-inhalt' && document.readyState === 'complete'", {"Popup-Inhalt"}}),
    [](const testing::TestParamInfo<TitleCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace belvanto::test
