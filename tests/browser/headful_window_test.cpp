// The shell's windows as a user meets them: the built shell with a real, shown browser on a
// virtual X display (Xvfb) of the test's own, keys pressed with xdotool. The windows are
// application windows at the template's inner size, centred; the browser's keys for new tabs,
// windows and developer tools open nothing that stays; the user's close (Ctrl+W) of "main" and
// "selector" is the shell's close request, while the page's own navigations are not.
#include <gtest/gtest.h>

#include <fstream>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "backend_supervision/backup_dialogue.h"
#include "body_flow.h"
#include "main_road_support.h"
#include "permission_questions.h"
#include "recording_listener.h"
#include "webview/devtools/leave_question.h"
#include "support/ordinary_user.h"

namespace belvanto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kScreenWidth = 1600;
constexpr int kScreenHeight = 1000;
// As root the browser must run without its sandbox and says so in a bar above the page.
constexpr int kSandboxBarHeight = 56;

// Runs a command line and returns its standard output.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// A display of the test's own: Xvfb on the first free number from a per-process start.
class Display {
 public:
  Display() {
    for (int n = 200 + static_cast<int>(::getpid() % 400); n < 1000 && !server_; ++n) {
      if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock") || fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) continue;
      name_ = ":" + std::to_string(n);
      // With an empty environment: the server is the test's, not the shell's, and must not
      // count among the processes that name the test's folder.
      // -noreset: by default the server starts over whenever its last client leaves, and a
      // client that connects meanwhile (the window manager right after a look at the display)
      // can be refused.
      server_.emplace(Child::start("/usr/bin/env", {"-i", "/usr/bin/Xvfb", name_, "-screen", "0",
                                                      std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24",
                                                      "-nolisten", "tcp", "-noreset"}));
      // Another server may have taken the number meanwhile: then this one ends, and the next is
      // tried. The display answering is not enough (it may be the other server's): the lock
      // file must name this server.
      if (!wait_until([&] { return !server_->running() || (owns_lock(n) && !xdotool("getdisplaygeometry").empty()); },
                      10s) ||
          !server_->running()) {
        server_.reset();
      }
    }
  }
  // Asked to end first, so that the server removes its lock file and socket; killed when it
  // does not.
  ~Display() {
    if (manager_) {
      end(*manager_);
      std::error_code ignored;
      fs::remove_all(manager_home_, ignored);
    }
    if (server_) end(*server_);
  }
  bool up() const { return server_.has_value(); }
  // The manager's output, its exit code once it has ended, and whether the display's server
  // still runs.
  std::string manager_errors() {
    if (!manager_) return {};
    const auto code = manager_->wait_for(std::chrono::milliseconds(0));
    const auto server_code = server_->wait_for(std::chrono::milliseconds(0));
    return manager_->output() + manager_->errors() +
           (code ? " (openbox ended with code " + std::to_string(*code) + ")" : "") +
           (server_code ? " (Xvfb ended with code " + std::to_string(*server_code) + ": " + server_->errors() + ")"
                        : " (Xvfb runs)");
  }
  // A window manager on the display: it draws title bars and takes Alt+F4 and the close button,
  // which it hands to the window as the same close message.
  // A manager that ends at its start (on a busy machine openbox once could not open the display
  // that had just answered) is started again, twice at most; each such end is reported.
  bool start_window_manager() {
    // A home of its own: managers of tests running side by side keep their files apart.
    manager_home_ = fs::temp_directory_path() / ("belvanto-window-manager" + name_.substr(1));
    fs::create_directories(manager_home_);
    // Ready once it has announced itself on the root window.
    const auto announced = [&] {
      return run("DISPLAY=" + name_ + " xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") != std::string::npos;
    };
    for (int attempt = 1;; ++attempt) {
      manager_.emplace(Child::start("/usr/bin/env", {"-i", "DISPLAY=" + name_, "HOME=" + manager_home_.string(),
                                                     "/usr/bin/openbox", "--sm-disable"}));
      if (!wait_until([&] { return !manager_->running() || announced(); }, 30s)) return false;
      if (manager_->running()) return true;
      if (attempt == 3) return false;
      std::fprintf(stderr, "the window manager ended at its start on %s (attempt %d): %s\n", name_.c_str(), attempt,
                   manager_errors().c_str());
    }
  }
  static void end(Child& child) {
    if (!child.running()) return;
    ::kill(static_cast<pid_t>(child.pid()), SIGTERM);
    if (!child.wait_for(5s)) {
      child.kill();
      child.wait_for(10s);
    }
  }
  // Saves the whole screen as a PNG.
  void save_screen(const fs::path& file) const {
    run("DISPLAY=" + name_ + " import -window root " + file.string() + " 2>/dev/null");
  }
  // The server's lock file holds its process id.
  bool owns_lock(int n) const {
    std::ifstream lock("/tmp/.X" + std::to_string(n) + "-lock");
    unsigned long pid = 0;
    return static_cast<bool>(lock >> pid) && pid == server_->pid();
  }
  const std::string& name() const { return name_; }
  std::string xdotool(const std::string& args) const { return run("DISPLAY=" + name_ + " xdotool " + args + " 2>/dev/null"); }

  // The names of the shown windows that have one.
  std::vector<std::string> window_names() const {
    return lines(xdotool("search --onlyvisible --name . getwindowname %@"));
  }
  // The first shown window with exactly this name, or "".
  std::string find(const std::string& name) const {
    // xdotool takes a regular expression: the name's own characters stand for themselves.
    std::string pattern;
    for (const char c : name) {
      if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
      pattern += c;
    }
    const auto ids = lines(xdotool("search --onlyvisible --name '^" + pattern + "$'"));
    return ids.empty() ? std::string() : ids.front();
  }
  // The properties of the shown window with this name as xprop prints them, one a line.
  std::string properties(const std::string& name, const std::string& atoms) const {
    const std::string id = find(name);
    return id.empty() ? std::string() : run("DISPLAY=" + name_ + " xprop -id " + id + " " + atoms + " 2>/dev/null");
  }
  // Focuses the shown window with this name and presses the keys there. The window may be
  // hidden for a moment after it was seen (a window manager that takes it over unmaps it and
  // shows it again in its frame): it is waited for, ten seconds at most.
  bool press_in(const std::string& name, const std::string& keys) const {
    std::string id;
    if (!wait_until([&] { return !(id = find(name)).empty(); }, 10s)) return false;
    // Without a window manager nothing raises a window for the user: the test does.
    xdotool("windowraise " + id);
    xdotool("windowfocus --sync " + id);
    xdotool("key --clearmodifiers " + keys);
    return true;
  }
  // The colour of one pixel of the screen as ImageMagick names it ("srgb(r,g,b)").
  std::string pixel(int x, int y) const {
    return run("DISPLAY=" + name_ + " import -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
               " -format '%[pixel:p{0,0}]' info:- 2>/dev/null");
  }
  // True for a pixel of plain green; the browser's colour handling may move it a little.
  bool green(int x, int y) const {
    int r = -1, g = -1, b = -1;
    if (std::sscanf(pixel(x, y).c_str(), "srgb(%d,%d,%d)", &r, &g, &b) != 3) return false;
    return r < 40 && g > 200 && b < 40;
  }

 private:
  std::string name_;
  std::optional<Child> server_;
  std::optional<Child> manager_;
  fs::path manager_home_;
};

class Headful : public IsolatedRoad {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/import"}) {
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " missing";
    }
    IsolatedRoad::SetUp();
    display.emplace();
    ASSERT_TRUE(display->up()) << "no display could be started";
    shell.set("DISPLAY", display->name().c_str());
    // A shown browser, not the headless one of the other browser tests.
    shell.set("BELVANTO_BROWSER_ARGS", nullptr);
  }

  void TearDown() override {
    IsolatedRoad::TearDown();
    display.reset();
  }

  // The title the shell gives the window, once its X window carries it (each test has a display
  // of its own, where no other program's window could have it).
  std::string mark(const std::string& label) {
    const std::string title = shell.window(label).value_or(json::object()).value("title", std::string());
    EXPECT_TRUE(wait_until([&] { return !title.empty() && !display->find(title).empty(); }, 10s))
        << "no window " << title << " among " << testing::PrintToString(display->window_names());
    return title;
  }

  // The tenant window of a tenant whose backup is due; both questions of the backup dialogue
  // are answered with Cancel, so the user keeps the window.
  Child start_main_with_backup_due() {
    shell.set("BELVANTO_DOUBLE_BACKUP_STATUS", R"({"pending":true,"pending_reason":"Monatsende erreicht."})");
    shell.set("BELVANTO_TEST_MESSAGE_BOX_ANSWER", "2,2");
    return start_to_result();
  }
  std::string main_ready() const {
    return "document.readyState === 'complete' && location.origin === " + json(origin()).dump();
  }
  // The keys close the window the user's way: the backup dialogue asks both its questions, and
  // the window stays with its page.
  void expect_close_asks_and_keeps_main(Child& child, const std::string& title, const std::string& keys) {
    ASSERT_TRUE(display->press_in(title, keys));
    ASSERT_TRUE(wait_until([&] { return json_lines(box_log()).size() >= 2; }, 20s)) << child.errors();
    std::vector<std::string> captions;
    for (const auto& box : json_lines(box_log())) captions.push_back(box["caption"]);
    EXPECT_EQ(captions, (std::vector<std::string>{kBackupCaption, kSkipCaption}));
    EXPECT_EQ(shell.eval("main", "location.origin"), origin());
    EXPECT_FALSE(display->find(title).empty());
    EXPECT_TRUE(child.running());
  }

  // Saves the whole screen, title bars included, to the folder BELVANTO_TEST_SHOTS names.
  void screenshot(const std::string& name) const {
    const char* shots = std::getenv("BELVANTO_TEST_SHOTS");
    if (shots == nullptr || *shots == '\0') return;
    fs::create_directories(shots);
    display->save_screen(fs::path(shots) / (name + ".png"));
  }

  std::optional<Display> display;
};

// The selector in multi-tenant operation.
class HeadfulSelector : public Headful {
 protected:
  void SetUp() override {
    Headful::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    leave_isolated_context(shell);
  }
};

TEST_F(HeadfulSelector, IsAnApplicationWindowAtTheTemplateSizeCentredAndTitledByTheShell) {
  Child child = shell.start();
  ASSERT_TRUE(shell.eval_until("selector", "document.querySelectorAll('#tenants .tenant-row').length > 0")) << child.errors();
  // The shell sets the size once the page has measured the window's frame.
  EXPECT_TRUE(shell.eval_until("selector", "innerWidth === 800 && innerHeight === 600", 10s))
      << shell.eval("selector", "[innerWidth, innerHeight]");
  const json size = shell.eval("selector", "[innerWidth, innerHeight, outerWidth, outerHeight, screenX, screenY]");
  const int inner_width = size[0], inner_height = size[1], outer_width = size[2], outer_height = size[3];
  EXPECT_EQ(inner_width, 800);
  EXPECT_EQ(inner_height, 600);
  // Without a window manager there is no title bar: all the window has above its page is, as
  // root, the sandbox bar. A tabbed browser window has 87 pixels of tab strip and toolbar.
  EXPECT_EQ(outer_width, inner_width);
  EXPECT_EQ(outer_height - inner_height, ::geteuid() == 0 ? kSandboxBarHeight : 0);
  EXPECT_NEAR(size[4].get<int>(), (kScreenWidth - outer_width) / 2, 1);
  EXPECT_NEAR(size[5].get<int>(), (kScreenHeight - outer_height) / 2, 1);

  // The X window carries the shell's title, not the page's, and not the browser's name.
  const auto names = display->window_names();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), std::set<std::string>{"Belvanto \u2013 Mandantenauswahl"});

  // A pixel rule on the screen: the page's own background starts right at the top of the page
  // area, with nothing of the browser's drawn over it.
  shell.eval("selector", "(() => { const d = document.createElement('div');"
                         " d.style = 'position:fixed;inset:0;background:rgb(0,255,0);z-index:2147483647';"
                         " document.body.append(d); return true; })()");
  const int page_top = size[5].get<int>() + outer_height - inner_height;
  // The screen shows the new frame once the browser has drawn it: both corners of the page are
  // looked at until it has.
  const int right = size[4].get<int>() + outer_width - 4;
  const int bottom = size[5].get<int>() + outer_height - 4;
  EXPECT_TRUE(wait_until(
      [&] { return display->green(size[4].get<int>() + 3, page_top + 3) && display->green(right, bottom); }, 10s))
      << display->pixel(size[4].get<int>() + 3, page_top + 3) << " " << display->pixel(right, bottom);
  // Just above the page is the sandbox bar as root, or nothing of this window at all.
  if (page_top > 0) {
    EXPECT_FALSE(display->green(size[4].get<int>() + 3, page_top - 3));
  }
  child.kill();
  child.wait_for(10s);
}

TEST_F(HeadfulSelector, KeysForNewTabsWindowsAndDeveloperToolsLeaveNoOtherWindow) {
  Child child = shell.start();
  ASSERT_TRUE(shell.eval_until("selector", "document.querySelectorAll('#tenants .tenant-row').length > 0")) << child.errors();
  ASSERT_TRUE(shell.eval_until("selector", "innerWidth === 800", 10s));
  const std::string title = mark("selector");
  // The keys reach the window: a plain key arrives in its page.
  shell.eval("selector", "window.keysSeen = []; addEventListener('keydown', e => keysSeen.push(e.key)); true");
  ASSERT_TRUE(display->press_in(title, "q"));
  ASSERT_TRUE(shell.eval_until("selector", "keysSeen.includes('q')", 10s));

  for (const char* keys : {"ctrl+t", "ctrl+n", "ctrl+shift+n", "F12", "ctrl+shift+i", "ctrl+shift+j", "ctrl+u"}) {
    SCOPED_TRACE(keys);
    ASSERT_TRUE(display->press_in(title, keys));
    // What the key opened is closed as soon as it shows; a second later only the selector is left.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(wait_until([&] { return display->window_names() == std::vector<std::string>{title}; }, 5s))
        << testing::PrintToString(display->window_names());
  }
  EXPECT_EQ(shell.eval("selector", "document.querySelectorAll('#tenants .tenant-row').length"), 2);
  EXPECT_TRUE(child.running());
  child.kill();
  child.wait_for(10s);
}

TEST_F(HeadfulSelector, CtrlWInTheSelectorDuringAStartEndsTheStartWithExitCodeZero) {
  // The chosen tenant's backend takes long to get ready: the start is still under way.
  shell.set("BELVANTO_DOUBLE_MODE", "late-ready:60000");
  Child child = shell.start();
  ASSERT_TRUE(shell.eval_until("selector", "document.querySelectorAll('#tenants .tenant-row').length > 0")) << child.errors();
  const std::string title = mark("selector");
  shell.eval("selector", "belvanto.invoke('select_tenant', {id: 'M1'}); true");
  ASSERT_TRUE(wait_until([&] { return shell.window("main").has_value(); }, 20s)) << child.errors();
  ASSERT_TRUE(shell.window("selector").has_value());
  // The tenant window shows (and takes the focus) before the user turns back to the selector.
  ASSERT_TRUE(wait_until([&] { return display->window_names().size() == 2; }, 20s))
      << testing::PrintToString(display->window_names());
  shell.eval("selector", "window.keysSeen = []; addEventListener('keydown', e => keysSeen.push(e.key)); true");
  ASSERT_TRUE(display->press_in(title, "q"));
  ASSERT_TRUE(shell.eval_until("selector", "keysSeen.includes('q')", 10s));

  ASSERT_TRUE(display->press_in(title, "ctrl+w"));
  const auto code = child.wait_for(30s);
  ASSERT_TRUE(code.has_value()) << "the shell runs on after its selector was closed: " << joined(shell.events())
                                << testing::PrintToString(display->window_names()) << child.errors();
  EXPECT_EQ(*code, 0) << child.errors();
  // TearDown: nothing of the test runs on, the backend and both browsers included.
}

TEST_F(HeadfulSelector, TheBubbleOfTheRenameFormAsksForTheMissingNameInGerman) {
  // The user's session speaks English; the browser's own texts are German all the same.
  shell.set("LANGUAGE", "en_US:en");
  shell.set("LANG", "en_US.UTF-8");
  if (fs::exists("/usr/bin/openbox") && fs::exists("/usr/bin/xprop")) {
    ASSERT_TRUE(display->start_window_manager()) << display->manager_errors();
  }
  Child child = shell.start();
  ASSERT_TRUE(shell.eval_until("selector", "document.querySelectorAll('#tenants .tenant-row').length > 0")) << child.errors();
  ASSERT_TRUE(shell.eval_until("selector", "innerWidth === 800", 10s));
  const std::string title = mark("selector");
  // The rename form of the first tenant with its name cleared; Return sends it as the user does.
  shell.eval("selector", "document.querySelector('#tenants .tenant-edit').click();"
                         " const n = document.querySelector('.tenant-form .edit-name'); n.value = ''; n.focus(); true");
  ASSERT_TRUE(display->press_in(title, "Return"));
  // The browser refused to send it: the form stays, its empty name field in focus.
  EXPECT_TRUE(shell.eval_until("selector", "document.activeElement === document.querySelector('.tenant-form .edit-name:invalid')", 10s));
  EXPECT_EQ(shell.eval("selector", "document.querySelector('.tenant-form .edit-name').validationMessage"),
            "Fülle dieses Feld aus.");
  // For the eye: the bubble under the field.
  std::this_thread::sleep_for(1s);
  if (const char* shots = std::getenv("BELVANTO_TEST_SHOTS"); shots && *shots) {
    fs::create_directories(shots);
    display->save_screen(fs::path(shots) / "rename-form-validation-bubble.png");
  }
  EXPECT_TRUE(child.running());
  child.kill();
  child.wait_for(10s);
}

TEST_F(HeadfulSelector, AltF4InTheUntouchedSelectorUnderAWindowManagerIsTheShellsClose) {
  if (!fs::exists("/usr/bin/openbox") || !fs::exists("/usr/bin/xprop")) GTEST_SKIP() << "openbox or xprop missing";
  ASSERT_TRUE(display->start_window_manager())
      << "the window manager did not start on " << display->name() << ": " << display->manager_errors();
  Child child = shell.start();
  // Only looked at: nothing gives the page a user activation.
  ASSERT_TRUE(shell.inspect_until("selector", "document.querySelectorAll('#tenants .tenant-row').length === 2 && "
                                              "innerWidth === 800 && innerHeight === 600"))
      << child.errors();
  ASSERT_TRUE(wait_until([&] { return display->window_names().size() == 1; }, 10s))
      << testing::PrintToString(display->window_names());
  const std::string title = display->window_names().front();
  std::this_thread::sleep_for(500ms);  // the frame drawn around the window
  screenshot("selector-under-window-manager");
  ASSERT_TRUE(display->press_in(title, "alt+F4"));
  const auto code = child.wait_for(30s);
  ASSERT_TRUE(code.has_value()) << "the shell runs on: " << joined(shell.events());
  EXPECT_EQ(*code, 0) << child.errors();
  const auto events = shell.events();
  EXPECT_NE(std::find(events.begin(), events.end(), "close selector"), events.end()) << joined(events);
}

// Every question a page may put to its user, each asked with the user's gesture in the shown
// tenant window: the page gets the shell's answer at once, and the screen shows nothing of the
// browser's own (a bubble, a chooser, a picker) over the page, which shows one plain colour.
TEST_F(Headful, EveryPermissionQuestionIsAnsweredByTheShellWithNoBubbleOnTheScreen) {
  // A camera and a microphone to ask for.
  shell.set("BELVANTO_BROWSER_ARGS", "--use-fake-device-for-media-stream");
  Child child = start_to_result();
  ASSERT_TRUE(shell.eval_until("main", main_ready() + " && innerWidth === 1180 && innerHeight === 720")) << child.errors();
  shell.eval("main", "document.body.innerHTML = ''; document.body.style = 'margin:0;background:rgb(0,255,0)'; true");
  const fs::path shots = std::getenv("BELVANTO_TEST_SHOTS") ? fs::path(std::getenv("BELVANTO_TEST_SHOTS")) : shell.temp() / "shots";
  fs::create_directories(shots);
  const json size = shell.eval("main", "[screenX, screenY, outerWidth, outerHeight, outerHeight - innerHeight]");
  const int page_x = size[0], page_y = size[1].get<int>() + size[4].get<int>();
  ASSERT_TRUE(wait_until([&] { return display->green(page_x + 3, page_y + 3); }, 10s)) << display->pixel(page_x + 3, page_y + 3);
  const fs::path before = shots / "permissions-before.png";
  display->save_screen(before);
  // The pixels of the whole screen that differ from the shot before the questions.
  const auto changed_pixels = [&](const fs::path& shot) {
    return run("compare -metric AE " + before.string() + " " + shot.string() + " null: 2>&1");
  };
  RecordingListener tcp(INADDR_LOOPBACK);
  UdpCounter udp;
  for (const auto& question : permission_questions(std::to_string(udp.port()), std::to_string(tcp.port()))) {
    SCOPED_TRACE(question.name);
    const json answer = shell.eval("main", within_ten_seconds(question.script), 20s);
    expect_shell_answer(question, answer);
    // A bubble shows within a moment of the question.
    std::this_thread::sleep_for(700ms);
    std::string file = "permission-" + question.name + ".png";
    std::replace(file.begin(), file.end(), ' ', '-');
    display->save_screen(shots / file);
    EXPECT_EQ(changed_pixels(shots / file), "0") << "see " << (shots / file);
  }
  // Clipboard writing stays as it was.
  EXPECT_EQ(shell.eval("main", "navigator.clipboard.writeText('Belvanto').then(() => 'written', (e) => e.name)"), "written");
  expect_permission_states(shell.eval("main", permission_states_script()));
  EXPECT_EQ(udp.datagrams(), 0u);
  EXPECT_EQ(tcp.connections(), 0u);
  child.kill();
  child.wait_for(10s);
}

TEST_F(Headful, AltF4InMainUnderAWindowManagerWithoutATouchOfThePageRunsTheBackupDialogue) {
  if (!fs::exists("/usr/bin/openbox") || !fs::exists("/usr/bin/xprop")) GTEST_SKIP() << "openbox or xprop missing";
  ASSERT_TRUE(display->start_window_manager())
      << "the window manager did not start on " << display->name() << ": " << display->manager_errors();
  Child child = start_main_with_backup_due();
  // Only looked at: nothing gives the page a user activation, no click, no key.
  ASSERT_TRUE(shell.inspect_until("main", main_ready() + " && innerWidth === 1180 && innerHeight === 720"))
      << child.errors();
  ASSERT_TRUE(wait_until([&] { return display->window_names().size() == 1; }, 10s))
      << testing::PrintToString(display->window_names());
  const std::string title = display->window_names().front();
  std::this_thread::sleep_for(500ms);  // the frame drawn around the window
  screenshot("tenant-window-under-window-manager");
  expect_close_asks_and_keeps_main(child, title, "alt+F4");
  child.kill();
  child.wait_for(10s);
}

// A renderer killed under the shown tenant window: the same window shows the tenant's page
// again, not the browser's page of a crashed tab, and no other window comes up.
TEST_F(Headful, AKilledRendererLeavesTheTenantWindowShowingItsPageAgain) {
  Child child = start_main_with_backup_due();
  ASSERT_TRUE(shell.eval_until("main", main_ready())) << child.errors();
  ASSERT_TRUE(wait_until([&] { return display->window_names().size() == 1; }, 10s))
      << testing::PrintToString(display->window_names());
  const std::string title = display->window_names().front();
  shell.inspect("main", "window.vorher = 1; true");
  ASSERT_TRUE(kill_browser_processes(shell.temp(), Crash::renderer));
  ASSERT_TRUE(shell.inspect_until("main", main_ready() + " && window.vorher === undefined", 30s))
      << joined(shell.events()) << child.errors();
  std::this_thread::sleep_for(1s);  // drawn
  screenshot("tenant-window-after-renderer-killed");
  EXPECT_EQ(display->window_names(), std::vector<std::string>{title});
  EXPECT_TRUE(json_lines(box_log()).empty());
  EXPECT_TRUE(child.running());
  child.kill();
  child.wait_for(10s);
}

TEST_F(Headful, CtrlWInMainRunsTheBackupDialogueWhileThePagesOwnNavigationsDoNot) {
  Child child = start_main_with_backup_due();
  const std::string ready = main_ready();
  ASSERT_TRUE(shell.eval_until("main", ready)) << child.errors();
  EXPECT_TRUE(shell.eval_until("main", "innerWidth === 1180 && innerHeight === 720", 10s))
      << shell.eval("main", "[innerWidth, innerHeight]");

  // Navigations of the page itself are no close: a link, a script, and a link in a sandboxed
  // frame that leads the top page away (its leave question comes from another process).
  const std::vector<std::pair<std::string, std::string>> navigations = {
      {"link", "(() => { const a = document.createElement('a'); a.href = '/?link=1'; document.body.append(a); a.click(); return true; })()"},
      {"script", "setTimeout(() => { location.href = '/?script=1'; }, 10); true"},
      {"sandboxed frame",
       "(() => { const f = document.createElement('iframe'); f.sandbox = 'allow-scripts allow-top-navigation';"
       " f.srcdoc = \"<a id=a href='" + origin() + "/?frame=1' target=_top>weg</a>"
       "<script>onmessage = () => document.getElementById('a').click();</script>\";"
       " f.onload = () => f.contentWindow.postMessage(1, '*'); document.body.append(f); return true; })()"},
  };
  for (const auto& [name, script] : navigations) {
    SCOPED_TRACE(name);
    shell.eval("main", script);
    const std::string query = name == "link" ? "?link=1" : name == "script" ? "?script=1" : "?frame=1";
    EXPECT_TRUE(shell.eval_until("main", ready + " && location.search === " + json(query).dump(), 20s))
        << shell.eval("main", "location.href");
    EXPECT_FALSE(fs::exists(box_log()));
  }

  expect_close_asks_and_keeps_main(child, mark("main"), "ctrl+w");
  child.kill();
  child.wait_for(10s);
}

TEST_F(Headful, AltF4InMainUnderAWindowManagerRunsTheBackupDialogue) {
  if (!fs::exists("/usr/bin/openbox") || !fs::exists("/usr/bin/xprop")) GTEST_SKIP() << "openbox or xprop missing";
  ASSERT_TRUE(display->start_window_manager())
      << "the window manager did not start on " << display->name() << ": " << display->manager_errors();
  Child child = start_main_with_backup_due();
  ASSERT_TRUE(shell.eval_until("main", main_ready())) << child.errors();
  // Under a window manager too the page gets the template's inner size.
  EXPECT_TRUE(shell.eval_until("main", "innerWidth === 1180 && innerHeight === 720", 10s))
      << shell.eval("main", "[innerWidth, innerHeight]");
  const std::string title = mark("main");
  if (const char* shots = std::getenv("BELVANTO_TEST_SHOTS"); shots && *shots) {
    fs::create_directories(shots);
    display->save_screen(fs::path(shots) / "main-under-window-manager.png");
  }
  expect_close_asks_and_keeps_main(child, title, "alt+F4");
  child.kill();
  child.wait_for(10s);
}

// Alt+F4 in the tenant window while a page dialog is open (the browser closes the window without
// asking) or while the page is busy in the task that started its own navigation (the browser
// would drop the close once the new document's answer has come, and the user's keys would have
// no effect). The user moved the window before; one press, both backup questions refused: a
// tenant window of the running backend is there, where the user had put it, at the same size,
// with the same title.
class HeadfulLostWindow : public Headful, public testing::WithParamInterface<const char*> {};

TEST_P(HeadfulLostWindow, AltF4KeepsATenantWindowWhereTheUserHadIt) {
  if (!fs::exists("/usr/bin/openbox") || !fs::exists("/usr/bin/xprop")) GTEST_SKIP() << "openbox or xprop missing";
  const std::string road = GetParam();
  ASSERT_TRUE(display->start_window_manager())
      << "the window manager did not start on " << display->name() << ": " << display->manager_errors();
  Child child = start_main_with_backup_due();
  ASSERT_TRUE(shell.eval_until("main", main_ready())) << child.errors();
  const std::string title = mark("main");
  const std::string id = display->find(title);
  ASSERT_FALSE(id.empty());
  display->xdotool("windowmove --sync " + id + " 60 40");
  constexpr const char* kBounds = "JSON.stringify([screenX, screenY, outerWidth, outerHeight])";
  // A window with browser bars would give the page less room. (Run as root, the browser's
  // first window has a warning bar that a window opened later lacks: more room, never less.)
  constexpr const char* kRoom = "[innerWidth, innerHeight]";
  // The page learns of the move when the window next takes the focus.
  display->xdotool("windowfocus --sync " + id);
  ASSERT_TRUE(shell.inspect_until("main", "screenX > 30 && screenX < 90"));
  std::this_thread::sleep_for(500ms);
  const json before = shell.inspect("main", kBounds);
  const json room = shell.inspect("main", kRoom);
  std::vector<pid_t> browsers;
  ASSERT_TRUE(wait_until([&] {
    browsers = browser_processes(shell.temp(), Crash::browser);
    return browsers.size() == 1;
  }, 10s)) << testing::PrintToString(browsers);
  if (road == std::string("alert")) {
    shell.eval("main", "setTimeout(() => alert('Hinweis'), 0); 0");
  } else {
    shell.eval("main",
               "setTimeout(() => { location.href = '/rechnungen'; const t = Date.now(); while (Date.now() - t < 3000) {} }, 0); 0");
  }
  std::this_thread::sleep_for(500ms);
  screenshot(std::string("lost-window-") + road + "-before-alt-f4");
  // One press: a page busy in its own navigation must not take the close along with its next
  // document, leaving the user's keys without effect.
  ASSERT_TRUE(display->press_in(title, "alt+F4"));
  ASSERT_TRUE(wait_until([&] { return json_lines(box_log()).size() >= 2; }, 30s))
      << "the close was not heard; the window's events:\n" << joined(shell.events());
  ASSERT_TRUE(shell.inspect_until("main", main_ready(), 20s)) << joined(shell.events()) << child.errors();
  EXPECT_TRUE(shell.inspect_until("main", std::string(kBounds) + " === " + json(before.get<std::string>()).dump(), 10s))
      << "before " << before << ", after " << shell.inspect("main", kBounds);
  const json room_after = shell.inspect("main", kRoom);
  EXPECT_EQ(room_after[0], room[0]) << room << " " << room_after;
  EXPECT_GE(room_after[1].get<int>(), room[1].get<int>()) << room << " " << room_after;
  std::this_thread::sleep_for(500ms);
  screenshot(std::string("lost-window-") + road + "-after-refusal");
  EXPECT_TRUE(child.running());
  EXPECT_FALSE(has_request(request_log(), "POST", "/internal/desktop/backup-skip"));
  EXPECT_EQ(display->window_names(), std::vector<std::string>{title});
  // Put back in the browser it had, not in one started anew.
  EXPECT_EQ(browser_processes(shell.temp(), Crash::browser), browsers);
  child.kill();
  child.wait_for(10s);
}

INSTANTIATE_TEST_SUITE_P(Roads, HeadfulLostWindow, testing::Values("alert", "busy_navigation"));

// A page that handed an outside and a mail address to the desktop and downloaded an invoice stays
// where it was; Alt+F4 afterwards is still the user's close, with the dialogue while the window
// is there.
TEST_F(Headful, AltF4AfterOutsideAndMailLinksAndADownloadRunsTheBackupDialogue) {
  if (!fs::exists("/usr/bin/openbox") || !fs::exists("/usr/bin/xprop")) GTEST_SKIP() << "openbox or xprop missing";
  ASSERT_TRUE(display->start_window_manager())
      << "the window manager did not start on " << display->name() << ": " << display->manager_errors();
  // The isolated run's window saves downloads into the user's download folder, without a dialog.
  shell.set("HOME", (shell.temp() / "heim").c_str());
  Child child = start_main_with_backup_due();
  ASSERT_TRUE(shell.eval_until("main", main_ready())) << child.errors();
  const std::vector<std::string> addresses = {"https://hilfe.example.test/anleitung", "mailto:buero@example.test"};
  for (const auto& address : addresses) shell.eval("main", "location.href = " + json(address).dump() + "; 0");
  ASSERT_TRUE(wait_until([&] { return opened_urls().size() == addresses.size(); }, 20s)) << child.errors();
  EXPECT_EQ(opened_urls(), addresses);
  shell.eval("main", "location.href = '/rechnungen/42/pdf'; 0");
  ASSERT_TRUE(wait_until([&] { return fs::exists(shell.temp() / "heim" / "Downloads" / "Rechnung-42.pdf"); }, 20s))
      << child.errors();
  const std::string title = mark("main");
  screenshot("tenant-window-after-outside-links");
  expect_close_asks_and_keeps_main(child, title, "alt+F4");
  screenshot("tenant-window-kept-after-alt-f4");
  child.kill();
  child.wait_for(10s);
}

// A client-side export (a link to a blob address) and a navigation the page stopped leave the
// page where it was; Alt+F4 afterwards is still the user's close.
TEST_F(Headful, AltF4AfterABlobExportAndAStoppedNavigationRunsTheBackupDialogue) {
  if (!fs::exists("/usr/bin/openbox") || !fs::exists("/usr/bin/xprop")) GTEST_SKIP() << "openbox or xprop missing";
  ASSERT_TRUE(display->start_window_manager())
      << "the window manager did not start on " << display->name() << ": " << display->manager_errors();
  Child child = start_main_with_backup_due();
  ASSERT_TRUE(shell.eval_until("main", main_ready())) << child.errors();
  shell.eval("main", "(() => { const a = document.createElement('a');"
                     " a.href = URL.createObjectURL(new Blob(['Nr;Betrag\\n42;19,99\\n'], {type: 'text/csv'}));"
                     " document.body.append(a); a.click(); return 0; })()");
  shell.eval("main", "location.href = '/sitzung'; window.stop(); 0");
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(fs::exists(box_log()));
  EXPECT_EQ(shell.inspect("main", "location.pathname"), "/");
  const std::string title = mark("main");
  expect_close_asks_and_keeps_main(child, title, "alt+F4");
  screenshot("tenant-window-kept-after-export-and-stop");
  child.kill();
  child.wait_for(10s);
}

// The browser's own reload and its going back and forward, by their keys, are navigations: they
// ask no backup question, and the window goes where they lead.
TEST_F(Headful, ReloadBackAndForwardKeysAskNoBackupQuestion) {
  if (!fs::exists("/usr/bin/openbox") || !fs::exists("/usr/bin/xprop")) GTEST_SKIP() << "openbox or xprop missing";
  ASSERT_TRUE(display->start_window_manager())
      << "the window manager did not start on " << display->name() << ": " << display->manager_errors();
  Child child = start_main_with_backup_due();
  ASSERT_TRUE(shell.eval_until("main", main_ready())) << child.errors();
  shell.eval("main", "location.href = '/rechnungen'; 0");
  ASSERT_TRUE(shell.eval_until("main", main_ready() + " && location.pathname === '/rechnungen'"));
  const std::string title = mark("main");
  struct Step {
    const char* keys;
    const char* path;  // where the window is afterwards
  };
  for (const Step step : {Step{"F5", "/rechnungen"}, Step{"alt+Left", "/"}, Step{"ctrl+r", "/"},
                          Step{"alt+Right", "/rechnungen"}, Step{"ctrl+shift+r", "/rechnungen"}}) {
    SCOPED_TRACE(step.keys);
    // A mark in the old document: gone once the window has another one (a document the
    // browser kept for going back carries an earlier mark).
    const std::string mark_of_step = json(step.keys).dump();
    shell.inspect("main", "window.vorDerTaste = " + mark_of_step + "; 0");
    ASSERT_TRUE(display->press_in(title, step.keys));
    EXPECT_TRUE(shell.inspect_until("main", main_ready() + " && window.vorDerTaste !== " + mark_of_step +
                                                " && location.pathname === " + json(step.path).dump(), 20s))
        << shell.inspect("main", "location.href");
    EXPECT_FALSE(fs::exists(box_log())) << read_file(box_log());
  }
  screenshot("tenant-window-after-reload-and-history-keys");
  // The close is still the user's.
  expect_close_asks_and_keeps_main(child, title, "alt+F4");
  child.kill();
  child.wait_for(10s);
}

// F5 beside a frame that reloads itself every 20 ms asks no backup question: the frame's
// navigations do not hide the reload's own announcement. The page's own question on F5 (unsaved
// input) goes to the user: refused, the page keeps what was typed.
TEST_F(Headful, ReloadBesideABusyFrameAndThePagesOwnQuestionOnF5) {
  if (!fs::exists("/usr/bin/openbox") || !fs::exists("/usr/bin/xprop")) GTEST_SKIP() << "openbox or xprop missing";
  ASSERT_TRUE(display->start_window_manager())
      << "the window manager did not start on " << display->name() << ": " << display->manager_errors();
  shell.set("BELVANTO_DOUBLE_BACKUP_STATUS", R"({"pending":true,"pending_reason":"Monatsende erreicht."})");
  shell.set("BELVANTO_TEST_MESSAGE_BOX_ANSWER", "2,1");
  Child child = start_to_result();
  ASSERT_TRUE(shell.eval_until("main", main_ready())) << child.errors();
  shell.eval("main", "location.href = '/rahmen?ms=20'; 0");
  ASSERT_TRUE(shell.eval_until("main", main_ready() + " && location.pathname === '/rahmen'"));
  const std::string title = mark("main");
  const auto asked_for_status = [&] {
    const auto all = requests(request_log());
    return std::count_if(all.begin(), all.end(), [](const json& r) { return r["path"] == "/internal/desktop/backup-status"; });
  };
  const auto status_before = asked_for_status();
  for (int press = 1; press <= 10; ++press) {
    SCOPED_TRACE(press);
    const std::string mark_of_press = std::to_string(press);
    shell.inspect("main", "window.vorDerTaste = " + mark_of_press + "; 0");
    ASSERT_TRUE(display->press_in(title, "F5"));
    ASSERT_TRUE(shell.inspect_until("main", main_ready() + " && window.vorDerTaste !== " + mark_of_press +
                                                " && location.pathname === '/rahmen'", 20s));
  }
  EXPECT_FALSE(fs::exists(box_log())) << read_file(box_log());

  shell.eval("main", "location.href = '/warnung'; 0");
  ASSERT_TRUE(shell.eval_until("main", main_ready() + " && location.pathname === '/warnung'"));
  shell.eval("main", "document.getElementById('eingabe').value = 'halb fertig'; window.bleibt = 1; 0");
  ASSERT_TRUE(display->press_in(title, "F5"));
  ASSERT_TRUE(wait_until([&] { return json_lines(box_log()).size() >= 1; }, 20s)) << joined(shell.events());
  EXPECT_EQ(json_lines(box_log())[0].value("caption", std::string()), webview::devtools::kPageQuestionCaption);
  std::this_thread::sleep_for(500ms);
  screenshot("pages-own-question-on-f5-refused");
  EXPECT_EQ(shell.inspect("main", "[document.getElementById('eingabe').value, window.bleibt]"), (json{"halb fertig", 1}));
  ASSERT_TRUE(display->press_in(title, "F5"));
  EXPECT_TRUE(shell.inspect_until("main", main_ready() + " && window.bleibt === undefined", 20s));
  EXPECT_EQ(json_lines(box_log()).size(), 2u);
  EXPECT_EQ(asked_for_status(), status_before);
  child.kill();
  child.wait_for(10s);
}

// An ordinary user saves an invoice through the real save-as dialog, pressing Return
// on the proposed name: the file lands where the dialog said.
TEST_F(HeadfulSelector, AnOrdinaryUsersSaveThroughTheDialogLandsWhereTheDialogSaid) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start the shell as another user";
  if (!fs::exists("/usr/bin/zenity") || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "zenity or setpriv missing";
  const fs::path hinted = shell.temp() / "Ablage";
  fs::create_directories(hinted);
  fs::create_directories(shell.temp() / "heim");
  shell.set("HOME", (shell.temp() / "heim").c_str());
  shell.set("BELVANTO_TEST_SAVE_DIALOG", nullptr);
  shell.set("BELVANTO_DOUBLE_FOLDER_HINT", json({{"dir", hinted.string()}}).dump().c_str());
  write_file(box_log(), "");
  write_file(request_log(), "");
  const auto user = ordinary_user();
  // The shell runs from a copy in the test's folder: the build may lie where the user cannot go.
  const fs::path shell_copy = shell_for_ordinary_user(shell.temp());
  for (const auto& entry : fs::recursive_directory_iterator(shell.temp())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), user.uid, user.gid), 0);
  }
  ASSERT_EQ(::chown(shell.temp().c_str(), user.uid, user.gid), 0);
  Child child = Child::start("/usr/bin/setpriv", {"--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.gid),
                                                  "--clear-groups", "--", shell_copy.string()});
  ASSERT_TRUE(select_through_selector(shell, "M1")) << child.errors();
  shell.eval("main", "location.href = '/rechnungen'; 0");
  ASSERT_TRUE(shell.eval_until("main", "location.pathname === '/rechnungen' && document.readyState === 'complete'"));
  shell.eval("main", "document.getElementById('rechnung-42').click(); 0");
  ASSERT_TRUE(wait_until([&] { return !display->find("PDF speichern unter").empty(); }, 30s))
      << child.errors() << testing::PrintToString(display->window_names());
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(display->press_in("PDF speichern unter", "Return"));
  EXPECT_TRUE(wait_until([&] { return fs::exists(hinted / "Rechnung-42.pdf"); }, 20s))
      << child.errors() << read_file(box_log()) << testing::PrintToString(display->window_names());
  child.kill();
  child.wait_for(10s);
}

// Where the pictures of the title bars go for a person to look at: the folder the display
// script names, else the build's test logs.
fs::path title_shots() {
  if (const char* shots = std::getenv("BELVANTO_TEST_SHOTS"); shots && *shots) return fs::path(shots) / "window-titles";
  // The programs are in build/<preset>/bin; the logs of a test run in build/test-logs.
  return build_bin_dir().parent_path().parent_path() / "test-logs" / "window-titles";
}

// Under a window manager, as the user reads them in the title bars: the selector, the chosen
// tenant's window and its popup carry the shell's titles from the moment they show, whatever
// their pages call themselves, and never the browser's name. The desktop (a taskbar, a window
// switcher) groups and names them by the shell's class, and reads their names as UTF-8.
TEST_F(HeadfulSelector, TheTitleBarsCarryTheShellsTitles) {
  if (!fs::exists("/usr/bin/openbox") || !fs::exists("/usr/bin/xprop")) GTEST_SKIP() << "openbox or xprop missing";
  ASSERT_TRUE(display->start_window_manager())
      << "the window manager did not start on " << display->name() << ": " << display->manager_errors();
  const std::string selector = "Belvanto \u2013 Mandantenauswahl";
  const std::string tenant = "Belvanto \u2013 M1 \u2013 Kanzlei Nord";
  const std::string popup = "Belvanto \u2013 M1";
  std::set<std::string> seen;
  // Until a new window's first document has loaded, the window bears a name the browser makes
  // of its start address ("_text/html;charset=utf-8,..."), popups too; from then on it carries
  // the shell's title. When a page
  // commits, the browser shows its address until the new document has a title, which the
  // shell gives it as soon as the document has a head: a few milliseconds that a look may
  // catch. How long each name stayed in view is kept, so that only a fleeting one passes.
  std::map<std::string, std::chrono::steady_clock::time_point> in_view;  // since when, of those shown now
  std::map<std::string, std::chrono::milliseconds> longest;
  const auto look = [&] {
    const auto now = std::chrono::steady_clock::now();
    std::set<std::string> shown;
    for (auto& name : display->window_names()) {
      if (!name.starts_with("_text/html;charset=utf-8,") && !name.starts_with("data:text/html;charset=utf-8,")) {
        shown.insert(std::move(name));
      }
    }
    std::erase_if(in_view, [&](const auto& entry) { return !shown.count(entry.first); });
    for (const auto& name : shown) {
      const auto since = in_view.try_emplace(name, now).first->second;
      auto& most = longest[name];
      most = std::max(most, std::chrono::duration_cast<std::chrono::milliseconds>(now - since));
      seen.insert(name);
    }
  };
  fs::create_directories(title_shots());
  const auto expect_identity = [&](const std::string& title) {
    SCOPED_TRACE(title);
    const auto props = lines(display->properties(title, "WM_CLASS _NET_WM_NAME _NET_WM_ICON_NAME"));
    ASSERT_EQ(props.size(), 3u) << testing::PrintToString(props);
    // The class part; the instance part is the browser's name for its start address.
    EXPECT_TRUE(props[0].starts_with("WM_CLASS(STRING) = \"") && props[0].ends_with("\", \"Belvanto\""))
        << props[0];
    EXPECT_EQ(props[1], "_NET_WM_NAME(UTF8_STRING) = \"" + title + "\"");
    EXPECT_EQ(props[2], "_NET_WM_ICON_NAME(UTF8_STRING) = \"" + title + "\"");
  };

  Child child = shell.start();
  ASSERT_TRUE(wait_until([&] { look(); return !display->find(selector).empty(); }, 30s))
      << testing::PrintToString(seen) << child.errors();
  ASSERT_TRUE(shell.eval_until("selector", "document.querySelectorAll('#tenants .tenant-row').length > 0"));
  look();
  std::this_thread::sleep_for(1s);
  display->save_screen(title_shots() / "selector.png");
  expect_identity(selector);

  // The tenant window from its first moment through its first page of the tenant.
  shell.eval("selector", "belvanto.invoke('select_tenant', {id: 'M1'}); true");
  ASSERT_TRUE(wait_until([&] {
    look();
    try {
      return shell.eval("main", "location.origin === " + json(origin()).dump() + " && document.readyState === 'complete'",
                        5s) == true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }, 40s)) << child.errors();
  ASSERT_TRUE(wait_until([&] { look(); return !display->find(tenant).empty(); }, 10s)) << testing::PrintToString(seen);
  std::this_thread::sleep_for(1s);
  display->save_screen(title_shots() / "tenant-window.png");
  expect_identity(tenant);

  shell.eval("main", "location.href = '/popup'; 0");
  ASSERT_TRUE(shell.eval_until("main", "location.pathname === '/popup' && document.readyState === 'complete'"));
  shell.eval("main", "document.getElementById('oeffnen').click(); 0");
  ASSERT_TRUE(wait_until([&] {
    look();
    try {
      return shell.eval("local-popup-1", "document.getElementById('popup-inhalt') !== null", 5s) == true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }, 30s)) << child.errors();
  ASSERT_TRUE(wait_until([&] { look(); return !display->find(popup).empty(); }, 10s)) << testing::PrintToString(seen);
  std::this_thread::sleep_for(1s);
  display->save_screen(title_shots() / "popup.png");
  expect_identity(popup);

  // The page names itself: the title bar stays.
  shell.eval("main", "document.title = 'Eigener Titel'; 0");
  std::this_thread::sleep_for(500ms);
  look();
  EXPECT_FALSE(display->find(tenant).empty());
  EXPECT_TRUE(seen.count(selector) && seen.count(tenant) && seen.count(popup)) << testing::PrintToString(seen);
  for (const auto& [name, stayed] : longest) {
    if (name == selector || name == tenant || name == popup) continue;
    EXPECT_LT(stayed, 300ms) << "a window was titled " << name << " for " << stayed.count() << " ms";
  }
  child.kill();
  child.wait_for(10s);
}

// Shown windows while twelve downloads of 200 MB flow into the tenant page: a popup opened then
// shows its page, and the page's and the popup's small requests are answered, while the bytes
// still flow; Alt+F4 in the tenant window then ends the run, with the bodies still on their way.
TEST_F(Headful, TwelveDownloadsFlowingHoldUpNeitherAPopupNorSmallRequests) {
  if (!fs::exists("/usr/bin/openbox") || !fs::exists("/usr/bin/xprop")) GTEST_SKIP() << "openbox or xprop missing";
  ASSERT_TRUE(display->start_window_manager())
      << "the window manager did not start on " << display->name() << ": " << display->manager_errors();
  Child child = start_to_result();
  ASSERT_TRUE(shell.eval_until("main", main_ready())) << child.errors();
  shell.eval("main", "location.href = '/popup'; 0");
  ASSERT_TRUE(shell.eval_until("main", "location.pathname === '/popup' && document.readyState === 'complete'"));
  shell.eval("main", std::string(kBodiesFlow) + "(12, 200000000, 25000)");
  ASSERT_TRUE(shell.eval_until("main", "window.flow.first > 0 || window.flow.done > 0", 120s)) << child.errors();
  shell.eval("main", "document.getElementById('oeffnen').click(); 0");
  ASSERT_TRUE(shell.eval_until("local-popup-1", "document.getElementById('popup-inhalt') !== null", 30s)) << child.errors();
  const json small = shell.eval("local-popup-1",
                                "(async () => { const a = await fetch('/sitzung?popup=1'); await a.text(); return a.status; })()", 30s);
  EXPECT_EQ(small, 200);
  screenshot("popup-beside-twelve-flowing-downloads");
  EXPECT_EQ(shell.eval("main", "window.flow.done"), 0) << "the bodies ended before the popup was checked";
  const json flow = shell.eval("main", "window.flow.small.filter(s => s.status === 200).length");
  EXPECT_GE(flow.get<int>(), 1);
  ASSERT_TRUE(display->press_in(mark("main"), "alt+F4"));
  const auto code = child.wait_for(60s);
  ASSERT_TRUE(code.has_value()) << "the shell runs on after Alt+F4 beside flowing bodies";
  EXPECT_EQ(*code, 0) << child.errors();
}

}  // namespace
}  // namespace belvanto::test
