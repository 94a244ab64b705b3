// A close of the tenant window after something the page did that never left it: an outside or a
// mail address handed to the desktop, a download saved, cancelled or refused, a popup opened and
// closed. Each is a navigation that ends without a new document in the window, and the close
// that follows is still the user's: the backup dialogue runs while the window is there, a
// refusal keeps the window and the shell, and OK sends the backup and then ends the window's run.
// The close is the browser's own (the close button), with no gesture of the test in the page.
#include <gtest/gtest.h>

#include <algorithm>

#include "backend_supervision/backup_dialogue.h"
#include "backend_supervision/close_completion.h"
#include "main_road_support.h"

namespace belvanto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

enum class Action { outside_link, mail_link, download_saved, download_cancelled, data_download, popup };

struct ActionCase {
  const char* name;
  Action action;
};

void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }

class CloseAfterAction : public ChosenTenant, public testing::WithParamInterface<ActionCase> {
 protected:
  // Does the page's action and waits until the shell has dealt with it.
  void act(Action action) {
    switch (action) {
      case Action::outside_link:
      case Action::mail_link: {
        const std::string address =
            action == Action::outside_link ? "https://hilfe.example.test/anleitung" : "mailto:buero@example.test";
        shell.eval("main", "location.href = " + json(address).dump() + "; 0");
        ASSERT_TRUE(wait_until([&] { return opened_urls().size() == 1; }, 20s)) << joined(shell.events());
        EXPECT_EQ(opened_urls(), std::vector<std::string>{address});
        break;
      }
      case Action::download_saved:
      case Action::download_cancelled:
        open("/rechnungen");
        shell.eval("main", "document.getElementById('rechnung-42').click(); 0");
        if (action == Action::download_saved) {
          ASSERT_TRUE(wait_until([&] { return fs::exists(hinted() / "Rechnung-42.pdf"); }, 20s));
        } else {
          ASSERT_TRUE(wait_until([&] { return json_lines(dialog_log()).size() == 1; }, 20s));
        }
        break;
      case Action::data_download:
        shell.eval("main", "(() => { const a = document.createElement('a'); a.href = 'data:application/pdf;base64,"
                           "JVBERi0xLjQK'; a.download = 'Daten.pdf'; document.body.append(a); a.click(); return 0; })()");
        // A refused download leaves no trace but its absence: give the browser time to offer it.
        std::this_thread::sleep_for(2s);
        break;
      case Action::popup:
        shell.eval("main", "window.open('/popup'); 0");
        ASSERT_TRUE(shell.inspect_until("local-popup-1", "document.readyState === 'complete' && "
                                                         "location.pathname === '/popup'"));
        ASSERT_TRUE(shell.close_page("local-popup-1"));
        ASSERT_TRUE(wait_until([&] { return !shell.window("local-popup-1").has_value(); }, 20s));
        break;
    }
  }

  std::vector<std::string> captions() const {
    std::vector<std::string> out;
    for (const auto& box : json_lines(box_log())) out.push_back(box["caption"]);
    return out;
  }
};

TEST_P(CloseAfterAction, RunsTheDialogueWithTheWindowThere) {
  fs::create_directories(hinted());
  shell.set("BELVANTO_DOUBLE_FOLDER_HINT", json({{"dir", hinted().string()}}).dump().c_str());
  shell.set("BELVANTO_TEST_SAVE_DIALOG", GetParam().action == Action::download_cancelled ? "cancel" : "accept");
  shell.set("BELVANTO_DOUBLE_BACKUP_STATUS", R"({"pending":true,"pending_reason":"Monatsende erreicht."})");
  // The first close: both questions refused. The second: the backup.
  shell.set("BELVANTO_TEST_MESSAGE_BOX_ANSWER", "2,2,1");
  Child child = start_tenant();
  ASSERT_TRUE(wait_until([&] { return !shell.window("selector"); }, 10s));
  act(GetParam().action);
  if (HasFatalFailure()) return;
  const std::string page = shell.inspect("main", "location.href");

  ASSERT_TRUE(shell.close_page("main"));
  ASSERT_TRUE(wait_until([&] { return captions().size() >= 2; }, 20s)) << joined(shell.events());
  EXPECT_EQ(captions(), (std::vector<std::string>{kBackupCaption, kSkipCaption}));
  // Refused: the window stays with its page, and so does the shell.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(child.running());
  ASSERT_TRUE(shell.window("main").has_value()) << joined(shell.events());
  EXPECT_EQ(shell.inspect("main", "location.href"), page);
  EXPECT_FALSE(has_request(request_log(), "POST", "/internal/desktop/backup-before-exit"));
  EXPECT_FALSE(has_request(request_log(), "POST", "/internal/desktop/backup-skip"));

  // Closed again and the backup taken: it reaches the backend, then the close completes.
  ASSERT_TRUE(shell.close_page("main"));
  const auto code = child.wait_for(40s);
  ASSERT_TRUE(code.has_value()) << "the shell runs on: " << joined(shell.events());
  EXPECT_EQ(*code, 0) << child.errors();
  EXPECT_TRUE(has_request(request_log(), "POST", "/internal/desktop/backup-before-exit"));
  EXPECT_EQ(captions(), (std::vector<std::string>{kBackupCaption, kSkipCaption, kBackupCaption, kAppMessageCaption}));
  // The shell of several tenants comes back with the selector; only the new shell is ended.
  EXPECT_TRUE(shell.eval_until("selector", "document.querySelectorAll('#tenants .tenant-row').length === 2", 40s));
  for (const auto& process : shell_processes(shell.temp())) ::kill(process.pid, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Actions, CloseAfterAction,
                         testing::Values(ActionCase{"outside_link", Action::outside_link},
                                         ActionCase{"mail_link", Action::mail_link},
                                         ActionCase{"download_saved", Action::download_saved},
                                         ActionCase{"download_cancelled", Action::download_cancelled},
                                         ActionCase{"refused_data_download", Action::data_download},
                                         ActionCase{"popup_opened_and_closed", Action::popup}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace belvanto::test
