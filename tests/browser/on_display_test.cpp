// What a user sees on a display, run only by tests/display/run-on-xvfb.sh, which starts an Xvfb
// server of its own and names it in DISPLAY, and a folder for screenshots in
// BELVANTO_TEST_SHOTS: a popup of a tenant page is a window of its own, and the zenity message
// box and save-as dialog show, the latter with its question before it replaces a file, and
// while it is open the windows still answer; a sandboxed frame shows its backend's answer.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "main_road_support.h"
#include "platform/message_box.h"
#include "platform/save_dialog.h"

namespace belvanto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string display_or_fail() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') ADD_FAILURE() << "no display: run through tests/display/run-on-xvfb.sh";
  return display == nullptr ? std::string() : std::string(display);
}

// The standard output of a command, its last line break cut.
std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The visible windows whose title (or, with "--class", class) matches the pattern.
std::vector<std::string> windows_named(const std::string& pattern, const std::string& field = "--name") {
  std::vector<std::string> ids;
  std::string all = run_command("xdotool search --onlyvisible " + field + " " + quoted(pattern) + " 2>/dev/null");
  std::size_t start = 0;
  while (start < all.size()) {
    const auto end = all.find('\n', start);
    ids.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return ids;
}

void screenshot(const std::string& name) {
  const char* shots = std::getenv("BELVANTO_TEST_SHOTS");
  if (shots == nullptr || *shots == '\0') return;
  fs::create_directories(shots);
  run_command("import -window root " + quoted((fs::path(shots) / (name + ".png")).string()) + " 2>/dev/null");
}

void press(const std::string& window, const std::string& keys) {
  run_command("xdotool windowactivate --sync " + window + " 2>/dev/null; xdotool windowfocus --sync " + window +
      " 2>/dev/null; sleep 0.3; xdotool key " + keys);
}

TEST(OnDisplay, AMessageBoxShowsAndReturnAnswersOk) {
  display_or_fail();
  auto answer = std::async(std::launch::async, [] {
    return platform::show_system_message_box("Belvanto – Browserfehler", "Der Browser wurde unerwartet beendet.",
                                             platform::kMbOk | platform::kMbIconError);
  });
  ASSERT_TRUE(wait_until([] { return !windows_named("^Belvanto – Browserfehler$").empty(); }, 30s));
  std::this_thread::sleep_for(500ms);
  screenshot("message-box");
  press(windows_named("^Belvanto – Browserfehler$").front(), "Return");
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(answer.get(), platform::kIdOk);
}

// A frame the tenant's page sandboxes shows what the backend answers its own request.
TEST(OnDisplay, ASandboxedFrameOfATenantPageShowsWhatTheBackendAnswersIt) {
  const std::string display = display_or_fail();
  ShellEnvironment shell;
  shell.set("DISPLAY", display.c_str());
  shell.set("BELVANTO_BROWSER_ARGS", nullptr);
  shell.set("BELVANTO_TEST_MESSAGE_BOX_LOG", (shell.temp() / "boxes.log").c_str());
  leave_isolated_context(shell);
  Child child = shell.start();
  ASSERT_TRUE(select_through_selector(shell, "M1")) << child.errors();
  const std::string in_frame =
      "fetch('/bench/body?bytes=26&offen').then((r) => r.text()).then((t) => { document.body.innerHTML = "
      "'<h1 style=\"color: #063\">Antwort des Backends: ' + t + '</h1>'; return t; }, () => { document.body.innerHTML = "
      "'<h1 style=\"color: #a00\">fehlgeschlagen</h1>'; return 'failed'; })";
  shell.eval("main", "(() => { const f = document.createElement('iframe'); f.sandbox = 'allow-scripts'; f.src = '/rahmen-skript';"
                     " f.style = 'width: 90%; height: 160px; border: 3px solid #06c';"
                     " addEventListener('message', (e) => { if (e.source !== f.contentWindow) return;"
                     " if (e.data === 'geladen') { f.contentWindow.postMessage(" + json(in_frame).dump() + ", '*'); return; }"
                     " document.body.dataset.sandkasten = e.data; });"
                     " document.body.prepend(f); return 0; })()");
  ASSERT_TRUE(shell.eval_until("main", "document.body.dataset.sandkasten === 'abcdefghijklmnopqrstuvwxyz'", 30s)) << child.errors();
  std::this_thread::sleep_for(1s);
  screenshot("sandboxed-frame");
}

TEST(OnDisplay, TheSaveDialogAsksBeforeItReplacesAFile) {
  display_or_fail();
  TempDir dir;
  const fs::path existing = dir.path() / "Rechnung-42.pdf";
  write_file(existing, "vorher");
  platform::SaveDialogRequest request;
  request.title = "PDF speichern unter";
  request.file_name = existing.string();
  request.initial_folder = dir.path().string();
  request.filters = {{"PDF-Dokument", "*.pdf"}, {"Alle Dateien", "*.*"}};
  request.default_extension = "pdf";
  auto chosen = std::async(std::launch::async, [request] { return platform::native_save_dialog(request); });
  ASSERT_TRUE(wait_until([] { return !windows_named("^PDF speichern unter$").empty(); }, 30s));
  std::this_thread::sleep_for(1s);
  screenshot("save-dialog");
  const std::string dialog = windows_named("^PDF speichern unter$").front();
  const auto zenity_windows = [] { return windows_named("zenity", "--class").size(); };
  const auto before = zenity_windows();
  // Return takes the proposed name, which a file has: the question comes before any answer.
  press(dialog, "Return");
  ASSERT_TRUE(wait_until([&] { return zenity_windows() > before; }, 20s));
  std::this_thread::sleep_for(1s);
  screenshot("save-dialog-replace-question");
  EXPECT_EQ(chosen.wait_for(0s), std::future_status::timeout);
  // Escape declines the question and leaves the dialog; a second Escape cancels it.
  run_command("xdotool key Escape");
  ASSERT_TRUE(wait_until([&] { return zenity_windows() == before; }, 20s));
  press(dialog, "Escape");
  ASSERT_EQ(chosen.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(chosen.get().has_value());
  EXPECT_EQ(read_file(existing), "vorher");
}

TEST(OnDisplay, APopupOfATenantPageIsAWindowOfItsOwn) {
  const std::string display = display_or_fail();
  ShellEnvironment shell;
  shell.set("DISPLAY", display.c_str());
  shell.set("BELVANTO_BROWSER_ARGS", nullptr);
  shell.set("BELVANTO_DOUBLE_REQUEST_LOG", (shell.temp() / "requests.log").c_str());
  shell.set("BELVANTO_TEST_MESSAGE_BOX_LOG", (shell.temp() / "boxes.log").c_str());
  leave_isolated_context(shell);
  Child child = shell.start();
  ASSERT_TRUE(select_through_selector(shell, "M1")) << child.errors();
  shell.eval("main", "location.href = '/popup'; 0");
  ASSERT_TRUE(shell.eval_until("main", "location.pathname === '/popup' && document.readyState === 'complete'"));
  const auto pages_before = windows_named("^Belvanto$", "--class").size();
  shell.eval("main", "document.getElementById('oeffnen').click(); 0");
  ASSERT_TRUE(shell.eval_until("local-popup-1", "document.getElementById('popup-inhalt') !== null", 30s)) << child.errors();
  ASSERT_TRUE(wait_until([] { return !windows_named("^Belvanto – M1$").empty(); }, 20s));
  std::this_thread::sleep_for(1s);
  screenshot("popup");
  EXPECT_GT(windows_named("^Belvanto$", "--class").size(), pages_before);
  EXPECT_EQ(shell.eval("local-popup-1", "[innerWidth > 0, document.visibilityState]"), json::array({true, "visible"}));

  // A link with a target asks for no size: the browser would show it as a tab of an ordinary
  // window ("<title> - Chromium", with an address bar); it opens as an application window.
  shell.eval("main", "document.getElementById('neues-fenster').click(); 0");
  ASSERT_TRUE(shell.eval_until("local-popup-2", "document.getElementById('popup-inhalt') !== null", 30s)) << child.errors();
  std::this_thread::sleep_for(1s);
  screenshot("popup-from-link");
  EXPECT_TRUE(windows_named(" - Chromium$").empty());
  EXPECT_EQ(windows_named("^Belvanto – M1$").size(), 2u);
  // A form sent into a new window, the same.
  shell.eval("main", "(() => { const f = document.createElement('form'); f.method = 'post'; f.action = '/popup-inhalt';"
                     " f.target = '_blank'; document.body.append(f); f.requestSubmit(); return 0; })()");
  ASSERT_TRUE(shell.eval_until("local-popup-3", "document.getElementById('popup-inhalt') !== null", 30s)) << child.errors();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(windows_named(" - Chromium$").empty());
  EXPECT_EQ(windows_named("^Belvanto – M1$").size(), 3u);
  child.kill();
}

// The save-as dialog of a download stays open (zenity, for real): the other window loads a page,
// the tenant window goes to another page on a click of its own, and no dialog of the browser
// shows up for it.
TEST(OnDisplay, WhileTheSaveDialogIsOpenTheWindowsAnswerAndNoBrowserDialogShows) {
  const std::string display = display_or_fail();
  ShellEnvironment shell;
  shell.set("DISPLAY", display.c_str());
  shell.set("BELVANTO_BROWSER_ARGS", nullptr);
  shell.set("HOME", (shell.temp() / "heim").c_str());
  shell.set("BELVANTO_DOUBLE_REQUEST_LOG", (shell.temp() / "requests.log").c_str());
  shell.set("BELVANTO_TEST_MESSAGE_BOX_LOG", (shell.temp() / "boxes.log").c_str());
  shell.set("BELVANTO_TEST_SAVE_DIALOG", nullptr);
  leave_isolated_context(shell);
  Child child = shell.start();
  ASSERT_TRUE(select_through_selector(shell, "M1")) << child.errors();
  shell.eval("main", "location.href = '/popup'; 0");
  ASSERT_TRUE(shell.eval_until("main", "location.pathname === '/popup' && document.readyState === 'complete'"));
  shell.eval("main", "document.getElementById('oeffnen').click(); 0");
  ASSERT_TRUE(shell.eval_until("local-popup-1", "document.getElementById('popup-inhalt') !== null", 30s)) << child.errors();
  shell.eval("main", "location.href = '/rechnungen'; 0");
  ASSERT_TRUE(shell.eval_until("main", "location.pathname === '/rechnungen' && document.readyState === 'complete'"));

  shell.eval("main", "document.getElementById('rechnung-42').click(); 0");
  ASSERT_TRUE(wait_until([] { return !windows_named("^PDF speichern unter$").empty(); }, 30s)) << child.errors();
  const auto browser_windows = windows_named("^Belvanto$", "--class").size();

  // The other window loads a page.
  shell.eval("local-popup-1", "location.href = '/popup'; 0", 5s);
  EXPECT_TRUE(shell.eval_until("local-popup-1", "location.pathname === '/popup' && document.readyState === 'complete'",
                               20s));
  // The tenant window follows a link of its page (a click of the user's) without a question.
  shell.eval("main", "(() => { const a = document.createElement('a'); a.href = '/'; a.textContent = 'Start';"
                     " document.body.append(a); a.click(); return 0; })()",
             5s);
  EXPECT_TRUE(shell.eval_until("main", "location.pathname === '/' && document.readyState === 'complete'", 20s));
  // The dialog moved aside, so that the picture shows the windows behind it.
  run_command("xdotool windowmove " + windows_named("^PDF speichern unter$").front() + " 640 560");
  std::this_thread::sleep_for(1s);
  screenshot("save-dialog-open-windows-answer");
  EXPECT_EQ(windows_named("^Belvanto$", "--class").size(), browser_windows);
  EXPECT_EQ(windows_named("^PDF speichern unter$").size(), 1u);

  press(windows_named("^PDF speichern unter$").front(), "Escape");
  EXPECT_TRUE(wait_until([] { return windows_named("^PDF speichern unter$").empty(); }, 20s));
  EXPECT_FALSE(fs::exists(shell.temp() / "heim" / "Downloads" / "Rechnung-42.pdf"));
  child.kill();
}

}  // namespace
}  // namespace belvanto::test
