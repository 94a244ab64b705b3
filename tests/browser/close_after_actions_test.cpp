// A close of a window after something its page did: a navigation that ended without a new
// document (a download in any form, a stop, an answer with nothing to show, a refusal, an
// address handed to the desktop), the page's own way through its history, a page still loading.
// The close of the tenant window is still the user's: the backup dialogue runs while the window
// is there, a refusal keeps the window and the shell, and OK sends the backup and then ends the
// window's run. A popup's close closes the popup alone. The close is the browser's own (the
// close button), with no gesture of the test in the page.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "backend_supervision/backup_dialogue.h"
#include "backend_supervision/close_completion.h"
#include "main_road_support.h"

namespace belvanto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

enum class Action {
  blob_link,
  blob_link_download,
  blob_address,
  data_download,
  stopped,
  no_content,
  download_saved,
  download_cancelled,
  refused,
  outside_link,
  mail_link,
  target_link,
  mail_form_get,
  mail_form_post,
  window_open,
  outside_address,
  mail_address,
  outside_redirect,
  back_and_forward,
  reload,
  slow_page,
  popup,
};

struct ActionCase {
  const char* name;
  Action action;
};

void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }

const ActionCase kActions[] = {
    {"blob_link", Action::blob_link},
    {"blob_link_with_download", Action::blob_link_download},
    {"blob_address_by_script", Action::blob_address},
    {"data_download", Action::data_download},
    {"stopped_navigation", Action::stopped},
    {"answer_204", Action::no_content},
    {"attachment_saved", Action::download_saved},
    {"attachment_cancelled", Action::download_cancelled},
    {"navigation_refused", Action::refused},
    {"outside_link", Action::outside_link},
    {"mail_link", Action::mail_link},
    {"target_link", Action::target_link},
    {"mail_form_get", Action::mail_form_get},
    {"mail_form_post", Action::mail_form_post},
    {"window_open", Action::window_open},
    {"outside_address_by_script", Action::outside_address},
    {"mail_address_by_script", Action::mail_address},
    {"redirect_to_outside", Action::outside_redirect},
    {"back_and_forward", Action::back_and_forward},
    {"reload", Action::reload},
    {"slow_page_still_loading", Action::slow_page},
    {"popup_opened_and_closed", Action::popup},
};

// Scripts that put an element into the page and use it the user's way.
std::string click_link(const std::string& href, const std::string& attributes = "") {
  return "(() => { const a = document.createElement('a'); a.href = " + json(href).dump() + "; " + attributes +
         " document.body.append(a); a.click(); return 0; })()";
}
std::string send_form(const std::string& method) {
  return "(() => { const f = document.createElement('form'); f.method = '" + method +
         "'; f.action = 'mailto:formular@example.test';"
         " const i = document.createElement('input'); i.name = 'betreff'; i.value = 'R42'; f.append(i);"
         " const b = document.createElement('button'); f.append(b); document.body.append(f); b.click(); return 0; })()";
}
constexpr const char* kCsvBlob = "URL.createObjectURL(new Blob(['Nr;Betrag\\n42;19,99\\n'], {type: 'text/csv'}))";

class WindowActions : public ChosenTenant {
 protected:
  void SetUp() override {
    ChosenTenant::SetUp();
    fs::create_directories(hinted());
    shell.set("BELVANTO_DOUBLE_FOLDER_HINT", json({{"dir", hinted().string()}}).dump().c_str());
  }

  std::string ready(const std::string& path) const {
    return "location.href === " + json(origin() + path).dump() + " && document.readyState === 'complete'";
  }

  // Does the action in the window `label` and waits until the shell has dealt with it; the
  // page is the tenant's start page before it.
  void act(const std::string& label, Action action) {
    const std::size_t handed_on = opened_urls().size();
    const auto hands_on = [&](const std::string& address) {
      ASSERT_TRUE(wait_until([&] { return opened_urls().size() > handed_on; }, 20s)) << joined(shell.events());
      // A second hand-on, if any, would come within moments.
      std::this_thread::sleep_for(1s);
      const auto all = opened_urls();
      EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(handed_on), all.end()),
                std::vector<std::string>{address});
    };
    // What ends in a refused download or in nothing leaves no trace but its absence: the
    // browser is given time to offer it.
    const auto settles = [] { std::this_thread::sleep_for(1500ms); };
    switch (action) {
      case Action::blob_link:
        shell.eval(label, click_link("", "a.href = " + std::string(kCsvBlob) + ";"));
        settles();
        break;
      case Action::blob_link_download:
        shell.eval(label, click_link("", "a.href = " + std::string(kCsvBlob) + "; a.download = 'Export.csv';"));
        settles();
        break;
      case Action::blob_address:
        shell.eval(label, "location.href = " + std::string(kCsvBlob) + "; 0");
        settles();
        break;
      case Action::data_download:
        shell.eval(label, click_link("data:application/pdf;base64,JVBERi0xLjQK", "a.download = 'Daten.pdf';"));
        settles();
        break;
      case Action::stopped:
        shell.eval(label, "location.href = '/sitzung'; window.stop(); 0");
        settles();
        break;
      case Action::no_content:
        shell.eval(label, "location.href = '/leer'; 0");
        ASSERT_TRUE(wait_until([&] { return has_request(request_log(), "GET", "/leer"); }, 20s));
        settles();
        break;
      case Action::download_saved:
      case Action::download_cancelled: {
        const std::size_t dialogs = json_lines(dialog_log()).size();
        shell.eval(label, "location.href = '/rechnungen/42/pdf'; 0");
        ASSERT_TRUE(wait_until([&] { return json_lines(dialog_log()).size() > dialogs; }, 20s));
        if (action == Action::download_saved) {
          ASSERT_TRUE(wait_until([&] { return fs::exists(hinted() / "Rechnung-42.pdf"); }, 20s));
        }
        settles();
        break;
      }
      case Action::refused:
        // A loopback address of another program: refused, and opened nowhere.
        shell.eval(label, "location.href = 'http://localhost:5173/'; 0");
        settles();
        EXPECT_EQ(opened_urls().size(), handed_on);
        break;
      case Action::outside_link:
        shell.eval(label, click_link("https://hilfe.example.test/anleitung"));
        hands_on("https://hilfe.example.test/anleitung");
        break;
      case Action::mail_link:
        shell.eval(label, click_link("mailto:buero@example.test"));
        hands_on("mailto:buero@example.test");
        break;
      case Action::target_link:
        shell.eval(label, click_link("https://hilfe.example.test/fenster", "a.target = '_blank';"));
        hands_on("https://hilfe.example.test/fenster");
        break;
      case Action::mail_form_get:
        shell.eval(label, send_form("get"));
        hands_on("mailto:formular@example.test?betreff=R42");
        break;
      case Action::mail_form_post:
        shell.eval(label, send_form("post"));
        hands_on("mailto:formular@example.test?body=betreff%3DR42");
        break;
      case Action::window_open:
        shell.eval(label, "window.open('mailto:post@example.test'); 0");
        hands_on("mailto:post@example.test");
        break;
      case Action::outside_address:
        shell.eval(label, "location.href = 'https://hilfe.example.test/skript'; 0");
        hands_on("https://hilfe.example.test/skript");
        break;
      case Action::mail_address:
        shell.eval(label, "location.href = 'mailto:skript@example.test'; 0");
        hands_on("mailto:skript@example.test");
        break;
      case Action::outside_redirect:
        shell.eval(label, "location.href = '/umleitung/extern'; 0");
        hands_on("https://example.org/");
        break;
      case Action::back_and_forward:
        // Through the app's own history: each step leaves the page as the browser's own going
        // back and forward does.
        shell.eval(label, "location.href = '/rechnungen'; 0");
        ASSERT_TRUE(shell.eval_until(label, ready("/rechnungen")));
        shell.eval(label, "history.back(); 0");
        ASSERT_TRUE(shell.eval_until(label, ready("/")));
        shell.eval(label, "history.forward(); 0");
        ASSERT_TRUE(shell.eval_until(label, ready("/rechnungen")));
        shell.eval(label, "history.back(); 0");
        ASSERT_TRUE(shell.eval_until(label, ready("/")));
        break;
      case Action::reload:
        shell.eval(label, "window.vorDemNeuladen = true; location.reload(); 0");
        ASSERT_TRUE(shell.eval_until(label, ready("/") + " && window.vorDemNeuladen === undefined"));
        break;
      case Action::slow_page:
        // The close comes while the next page is still on its way.
        shell.eval(label, "location.href = '/langsam?ms=4000&n=1'; 0");
        ASSERT_TRUE(wait_until(
            [&] {
              const auto all = requests(request_log());
              return std::any_of(all.begin(), all.end(), [](const json& r) { return r["path"].get<std::string>().starts_with("/langsam"); });
            },
            20s));
        break;
      case Action::popup: {
        const std::string popup = next_popup();
        shell.eval(label, "window.open('/popup'); 0");
        ASSERT_TRUE(shell.inspect_until(popup, "document.readyState === 'complete' && location.pathname === '/popup'"));
        ASSERT_TRUE(shell.close_page(popup));
        ASSERT_TRUE(wait_until([&] { return !shell.window(popup).has_value(); }, 20s));
        break;
      }
    }
  }

  // The label the next popup of the shell gets.
  std::string next_popup() { return "local-popup-" + std::to_string(++popups_); }

  std::vector<std::string> captions() const {
    std::vector<std::string> out;
    for (const auto& box : json_lines(box_log())) out.push_back(box["caption"]);
    return out;
  }

  // The user closes "main" after what was done: the dialogue runs while the window is there,
  // both questions refused keep the window with its page and the shell, and sends nothing; the
  // next close with the backup ends the window's run, and the shell of several tenants comes
  // back with the selector.
  void expect_close_runs_the_dialogue(Child& child, bool page_may_move) {
    // What was done asked no question of its own.
    EXPECT_EQ(captions(), std::vector<std::string>{});
    const std::string page = shell.inspect("main", "location.href");
    ASSERT_TRUE(shell.close_page("main"));
    ASSERT_TRUE(wait_until([&] { return captions().size() >= 2; }, 20s)) << joined(shell.events());
    EXPECT_EQ(captions(), (std::vector<std::string>{kBackupCaption, kSkipCaption}));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(child.running());
    ASSERT_TRUE(shell.window("main").has_value()) << joined(shell.events());
    // A page still on its way when the window was closed may arrive meanwhile.
    if (page_may_move) {
      EXPECT_EQ(shell.inspect("main", "location.origin"), origin());
    } else {
      EXPECT_EQ(shell.inspect("main", "location.href"), page);
    }
    EXPECT_FALSE(has_request(request_log(), "POST", "/internal/desktop/backup-before-exit"));
    EXPECT_FALSE(has_request(request_log(), "POST", "/internal/desktop/backup-skip"));

    ASSERT_TRUE(shell.close_page("main"));
    const auto code = child.wait_for(40s);
    ASSERT_TRUE(code.has_value()) << "the shell runs on: " << joined(shell.events());
    EXPECT_EQ(*code, 0) << child.errors();
    EXPECT_TRUE(has_request(request_log(), "POST", "/internal/desktop/backup-before-exit"));
    EXPECT_EQ(captions(), (std::vector<std::string>{kBackupCaption, kSkipCaption, kBackupCaption, kAppMessageCaption}));
    EXPECT_TRUE(shell.eval_until("selector", "document.querySelectorAll('#tenants .tenant-row').length === 2", 40s));
    for (const auto& process : shell_processes(shell.temp())) ::kill(process.pid, SIGKILL);
  }

  // A backup is due; the first close is refused twice, the second takes the backup.
  Child start_with_backup_due(const char* save_dialog) {
    shell.set("BELVANTO_TEST_SAVE_DIALOG", save_dialog);
    shell.set("BELVANTO_DOUBLE_BACKUP_STATUS", R"({"pending":true,"pending_reason":"Monatsende erreicht."})");
    shell.set("BELVANTO_TEST_MESSAGE_BOX_ANSWER", "2,2,1");
    Child child = start_tenant();
    EXPECT_TRUE(wait_until([&] { return !shell.window("selector"); }, 10s));
    return child;
  }

  int popups_ = 0;
};

class CloseAfterAction : public WindowActions, public testing::WithParamInterface<ActionCase> {};

TEST_P(CloseAfterAction, RunsTheDialogueWithTheWindowThere) {
  Child child = start_with_backup_due(GetParam().action == Action::download_cancelled ? "cancel" : "accept");
  act("main", GetParam().action);
  if (HasFatalFailure()) return;
  expect_close_runs_the_dialogue(child, GetParam().action == Action::slow_page);
}

INSTANTIATE_TEST_SUITE_P(Actions, CloseAfterAction, testing::ValuesIn(kActions),
                         [](const auto& info) { return std::string(info.param.name); });

// The same actions in a popup (but those that open a further window): its close closes it alone,
// without a question; the tenant window and the shell stay. One shell for the whole table, one
// popup for each action.
class PopupCloseAfterAction : public WindowActions {};

TEST_F(PopupCloseAfterAction, ClosesThePopupAloneAfterEveryAction) {
  Child child = start_with_backup_due("accept");
  for (const auto& action : kActions) {
    // A popup opens no window of its own.
    if (action.action == Action::popup || action.action == Action::target_link) continue;
    SCOPED_TRACE(action.name);
    // A download of the same name lands beside the one before.
    fs::remove(hinted() / "Rechnung-42.pdf");
    const std::string popup = next_popup();
    shell.eval("main", "window.open('/'); 0");
    ASSERT_TRUE(shell.inspect_until(popup, ready("/")));
    act(popup, action.action);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(shell.window(popup).has_value());
    ASSERT_TRUE(shell.close_page(popup));
    EXPECT_TRUE(wait_until([&] { return !shell.window(popup).has_value(); }, 20s)) << joined(shell.events());
    EXPECT_EQ(captions(), std::vector<std::string>{});
    ASSERT_TRUE(child.running()) << child.errors();
    ASSERT_TRUE(shell.window("main").has_value());
    EXPECT_EQ(shell.inspect("main", "location.origin"), origin());
  }
  EXPECT_FALSE(has_request(request_log(), "GET", "/internal/desktop/backup-status"));
  child.kill();
  child.wait_for(10s);
}

// Two or three actions in a row, in an order drawn at random, then the close: the dialogue runs.
// The seed is printed; BELVANTO_TEST_SEED runs a given one again.
class CloseAfterActionSequence : public WindowActions, public testing::WithParamInterface<int> {};

TEST_P(CloseAfterActionSequence, RunsTheDialogue) {
  std::uint32_t seed = std::random_device{}();
  if (const char* given = std::getenv("BELVANTO_TEST_SEED"); given && *given) seed = static_cast<std::uint32_t>(std::stoul(given));
  std::mt19937 random(seed);
  // Each action starts on the tenant's start page; the slow page would leave it.
  std::vector<ActionCase> pool;
  for (const auto& action : kActions) {
    if (action.action != Action::slow_page && action.action != Action::download_cancelled) pool.push_back(action);
  }
  std::shuffle(pool.begin(), pool.end(), random);
  pool.resize(2 + random() % 2);
  std::string drawn;
  for (const auto& action : pool) drawn += std::string(drawn.empty() ? "" : ", ") + action.name;
  std::cout << "[ SEED ] " << seed << ": " << drawn << std::endl;
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("seed " + std::to_string(seed) + ": " + drawn);

  Child child = start_with_backup_due("accept");
  for (const auto& action : pool) {
    SCOPED_TRACE(action.name);
    fs::remove(hinted() / "Rechnung-42.pdf");
    act("main", action.action);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(shell.eval_until("main", ready("/") + " || " + ready("/rechnungen")));
    if (shell.inspect("main", "location.pathname") != "/") {
      shell.eval("main", "location.href = '/'; 0");
      ASSERT_TRUE(shell.eval_until("main", ready("/")));
    }
  }
  expect_close_runs_the_dialogue(child, false);
}

INSTANTIATE_TEST_SUITE_P(Drawn, CloseAfterActionSequence, testing::Range(0, 3));

}  // namespace
}  // namespace belvanto::test
