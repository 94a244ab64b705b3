// The shell's first window, with the built shell as a process in a real headless browser: the
// selector's list, the running-tenant poll, a second start, the edit form, the command bridge
// with its permission set and seen from another origin, and the direct start in the isolated
// launch context with its timing log.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "instance_control/instance_lock.h"
#include "platform/fs.h"
#include "shell_process.h"
#include "support/unique_name.h"
#include "tenant_data_fixture.h"
#include "tenant_management/startup_decision.h"

namespace belvanto::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kListShown = "document.querySelectorAll('#tenants .tenant-row').length > 0";
constexpr const char* kRows = R"JS(Array.from(document.querySelectorAll('#tenants .tenant-row')).map(row => ({
  id: row.dataset.tenantId,
  label: row.querySelector('.tenant-name').textContent,
  dot: row.querySelector('.tenant-color').style.background,
  running: row.classList.contains('tenant-running'),
  disabled: row.querySelector('.tenant').disabled,
  title: row.querySelector('.tenant').title,
})))JS";

std::string rgb(const std::string& hex) {
  auto channel = [&](int at) { return std::to_string(std::stoi(hex.substr(at, 2), nullptr, 16)); };
  return "rgb(" + channel(1) + ", " + channel(3) + ", " + channel(5) + ")";
}

void write_at(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, text);
}

// Three listed tenants; M2 has a display record, M3 has no folder (the decision's message).
class Selector : public testing::Test {
 protected:
  void SetUp() override {
    write_at(shell.data_root() / "MultiMandant" / "mandanten.v1.json",
             registry_json({Tenant{"M1", "Kanzlei Nord", "#005EA8", std::nullopt}, Tenant{"M2", "Alt", "#112233", std::nullopt},
                            Tenant{"M3", "Kanzlei West", "#00AA44", std::nullopt}}));
    std::filesystem::create_directories(shell.data_root() / "Belvanto");
    write_at(shell.data_root() / "Belvanto_M2" / "tenant-display.v1.json", display_json("M2", "Kanzlei Süd", "#AA3300"));
  }

  Child start_selector() {
    Child child = shell.start();
    EXPECT_TRUE(shell.eval_until("selector", kListShown)) << child.errors();
    return child;
  }

  json rows() { return shell.eval("selector", kRows); }

  ShellEnvironment shell;
};

TEST_F(Selector, ListsTheRegistryInOrderWithDisplayRecordsAndTheDecisionsMessage) {
  Child child = start_selector();
  const json listed = rows();
  ASSERT_EQ(listed.size(), 3u);
  const std::pair<const char*, const char*> expected[] = {
      {"M1: Kanzlei Nord", "#005EA8"}, {"M2: Kanzlei Süd", "#AA3300"}, {"M3: Kanzlei West", "#00AA44"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(listed[i]["label"], expected[i].first);
    EXPECT_EQ(listed[i]["dot"], rgb(expected[i].second));
  }
  // The message line shows what the decision of this data root says.
  const auto decided = decide_startup();
  ASSERT_TRUE(decided.view.message.has_value());
  EXPECT_EQ(shell.eval("selector", "document.getElementById('error').hidden"), false);
  EXPECT_EQ(shell.eval("selector", "document.getElementById('error').textContent"), *decided.view.message);
  const auto window = shell.window("selector");
  ASSERT_TRUE(window);
  EXPECT_EQ((*window)["title"], "Belvanto – Mandantenauswahl");
  EXPECT_FALSE(shell.window("main"));
}

TEST_F(Selector, ATenantHeldByAnotherProcessIsGreyedOutWithinTwoPolls) {
  Child child = start_selector();
  // The first answer of the poll frees every row.
  ASSERT_TRUE(shell.eval_until("selector", "!document.querySelector('.tenant-row .tenant').disabled"));
  auto held = acquire_tenant_instance_lock("M2");
  ASSERT_TRUE(held && *held);
  // Two polls are 3 s; the wait allows for a loaded machine on top.
  ASSERT_TRUE(shell.eval_until("selector", "document.querySelector('[data-tenant-id=M2]').classList.contains('tenant-running')",
                               6s));
  const json listed = rows();
  EXPECT_TRUE(listed[1]["running"]);
  EXPECT_TRUE(listed[1]["disabled"]);
  EXPECT_EQ(listed[1]["title"], "Mandant ist bereits geöffnet");
  EXPECT_FALSE(listed[0]["running"]);
  EXPECT_FALSE(listed[2]["disabled"]);

  held->reset();
  ASSERT_TRUE(shell.eval_until("selector", "!document.querySelector('[data-tenant-id=M2]').classList.contains('tenant-running')",
                               10s));
  EXPECT_EQ(rows()[1]["title"], "");
}

TEST_F(Selector, ASecondStartEndsWithCodeZeroAndBringsTheFirstToTheFront) {
  Child first = start_selector();
  auto focus_requests = [&] {
    const auto lines = shell.events();
    return std::count(lines.begin(), lines.end(), "focus selector");
  };
  const auto before = focus_requests();
  auto shows = [&] {
    const auto lines = shell.events();
    return std::count(lines.begin(), lines.end(), "show selector");
  };
  // The selector may answer scripts a moment before its show is logged.
  ASSERT_TRUE(wait_until([&] { return shows() > 0; }, 10s)) << joined(shell.events());
  const auto shows_before = shows();
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"--neustart"}}) {
    SCOPED_TRACE(args.empty() ? "plain" : "--neustart");
    const auto seen = focus_requests();
    Child second = shell.start(args);
    const auto code = second.wait_for(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << second.errors();
    EXPECT_TRUE(wait_until([&] { return focus_requests() > seen; }, 10s));
  }
  EXPECT_GE(focus_requests(), before + 2);
  // The second processes built no window of their own, and the first still runs.
  EXPECT_EQ(shows(), shows_before);
  EXPECT_TRUE(first.running());
}

// Opens the edit form of M2, fills it and presses "Speichern"; answers the field messages.
constexpr const char* kEditScript = R"JS(async (name, hex, rgb) => {
  const row = document.querySelector('[data-tenant-id=M2]');
  row.querySelector('.tenant-edit').click();
  const form = document.querySelector('.tenant-form');
  const nameField = form.querySelector('.edit-name');
  const hexField = form.querySelector('.edit-hex');
  const rgbField = form.querySelector('.edit-rgb');
  nameField.value = name;
  if (rgb !== null) {
    rgbField.value = rgb;
    rgbField.dispatchEvent(new Event('change'));
  }
  if (hex !== null) hexField.value = hex;
  form.querySelector('.edit-save').click();
  await new Promise(r => setTimeout(r, 500));
  const open = document.querySelector('.tenant-form') !== null;
  return {
    open,
    nameMessage: open ? nameField.validationMessage : '',
    hexMessage: open ? hexField.validationMessage : '',
    rgbMessage: open ? rgbField.validationMessage : '',
    label: row.querySelector('.tenant-name').textContent,
    dot: row.querySelector('.tenant-color').style.background,
    error: document.getElementById('error').hidden ? '' : document.getElementById('error').textContent,
  };
})JS";

std::string edit(const std::string& name, const char* hex, const char* rgb_text) {
  auto quote = [](const char* text) { return text ? json(text).dump() : std::string("null"); };
  return std::string("(") + kEditScript + ")(" + json(name).dump() + ", " + quote(hex) + ", " + quote(rgb_text) + ")";
}

TEST_F(Selector, InvalidNamesAndColoursShowTheFieldMessagesAndSendNothing) {
  Child child = start_selector();
  ASSERT_TRUE(shell.eval_until("selector", "!document.querySelector('[data-tenant-id=M2] .tenant-edit').disabled"));
  const auto record = shell.data_root() / "Belvanto_M2" / "tenant-display.v1.json";
  const std::string before = read_file(record);
  // The error line keeps the decision's message: a refused field sends nothing to answer.
  const json message = shell.eval("selector", "document.getElementById('error').textContent");
  struct Case {
    const char* label;
    std::string name;
    const char* hex;
    const char* rgb;
    const char* field;
    const char* message;
  };
  const Case cases[] = {
      {"blank name", "   ", "#123456", nullptr, "nameMessage", "Bitte 1 bis 80 Zeichen eingeben"},
      {"81 characters", std::string(81, 'x'), "#123456", nullptr, "nameMessage", "Bitte 1 bis 80 Zeichen eingeben"},
      {"not a hex colour", "Kanzlei Ost", "#12345G", nullptr, "hexMessage", "Ungültige HEX-Farbe"},
      {"rgb channel above 255", "Kanzlei Ost", nullptr, "300, 0, 0", "rgbMessage", "Ungültige RGB-Farbe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const json result = shell.eval("selector", edit(c.name, c.hex, c.rgb));
    EXPECT_TRUE(result["open"]) << result.dump();
    EXPECT_EQ(result[c.field], c.message) << result.dump();
    EXPECT_EQ(result["label"], "M2: Kanzlei Süd");
    EXPECT_EQ(result["error"], message);
    shell.eval("selector", "document.querySelector('.tenant-form .edit-cancel').click(), true");
  }
  EXPECT_EQ(read_file(record), before);
  // The shell's list is unchanged too.
  EXPECT_EQ(shell.eval("selector", "belvanto.invoke('startup_state').then(v => v.tenants[1].name)"), "Kanzlei Süd");
}

TEST_F(Selector, RenamingAndRecolouringWritesTheDisplayRecordAndUpdatesTheRow) {
  Child child = start_selector();
  ASSERT_TRUE(shell.eval_until("selector", "!document.querySelector('[data-tenant-id=M2] .tenant-edit').disabled"));
  const json result = shell.eval("selector", edit("  Kanzlei Ost  ", "#1a2b3c", nullptr));
  EXPECT_FALSE(result["open"]) << result.dump();
  EXPECT_EQ(result["label"], "M2: Kanzlei Ost");
  EXPECT_EQ(result["dot"], rgb("#1A2B3C"));
  EXPECT_EQ(read_file(shell.data_root() / "Belvanto_M2" / "tenant-display.v1.json"),
            display_json("M2", "Kanzlei Ost", "#1A2B3C"));
  // The shell holds the new values: a reload of the page lists them.
  shell.eval("selector", "location.reload(), true");
  ASSERT_TRUE(shell.eval_until("selector", kListShown));
  EXPECT_EQ(rows()[1]["label"], "M2: Kanzlei Ost");

  // A colour given as RGB is taken over into the HEX field and saved.
  const json by_rgb = shell.eval("selector", edit("Kanzlei Ost", nullptr, "rgb(0, 128, 255)"));
  EXPECT_FALSE(by_rgb["open"]) << by_rgb.dump();
  EXPECT_EQ(read_file(shell.data_root() / "Belvanto_M2" / "tenant-display.v1.json"),
            display_json("M2", "Kanzlei Ost", "#0080FF"));
}

// Frames of other origins inside the selector try the commands; each reports to the page.
constexpr const char* kForeignFrames = R"JS(new Promise(resolve => {
  const script = `<script>
    const results = {};
    const bridge = globalThis.belvanto;
    const tries = [
      ['startup_state', {}],
      ['update_tenant_metadata', {id: 'M2', name: 'Fremd', color: '#000000'}],
    ];
    Promise.all(tries.map(([name, args]) => bridge
        ? bridge.invoke(name, args).then(v => 'ok:' + JSON.stringify(v), e => 'err:' + e)
        : Promise.resolve('no-bridge'))).then(out => parent.postMessage({kind: KIND, out}, '*'));
  <\/script>`;
  const frames = {
    data: (() => { const f = document.createElement('iframe'); f.src = 'data:text/html,' + encodeURIComponent(script.replace('KIND', '"data"')); return f; })(),
    sandboxed: (() => { const f = document.createElement('iframe'); f.sandbox = 'allow-scripts'; f.srcdoc = script.replace('KIND', '"sandboxed"'); return f; })(),
  };
  const got = {};
  window.addEventListener('message', e => {
    got[e.data.kind] = e.data.out;
    if (Object.keys(got).length === 2) resolve(got);
  });
  for (const f of Object.values(frames)) document.body.append(f);
  setTimeout(() => resolve(got), 10000);
}))JS";

TEST_F(Selector, PagesOfAnotherOriginCannotCallTheCommands) {
  Child child = start_selector();
  const auto record = shell.data_root() / "Belvanto_M2" / "tenant-display.v1.json";
  const std::string before = read_file(record);
  const json got = shell.eval("selector", kForeignFrames, 30s);
  ASSERT_EQ(got.size(), 2u) << got.dump();
  for (const char* kind : {"data", "sandboxed"}) {
    SCOPED_TRACE(kind);
    const json& out = got[kind];
    ASSERT_EQ(out.size(), 2u);
    for (const auto& answer : out) {
      const std::string text = answer.get<std::string>();
      EXPECT_TRUE(text == "no-bridge" || text.rfind("err:Command ", 0) == 0) << text;
    }
  }
  EXPECT_EQ(read_file(record), before);
  // The selector's own page still reaches the shell.
  EXPECT_EQ(shell.eval("selector", "belvanto.invoke('running_tenants').then(v => Array.isArray(v))"), true);
}

// The selector page's own calls through the shell's command bridge: the shell's built-in
// commands are refused by the permission set and run nothing; the program's commands answer;
// any other name is the layer's "not found".
TEST_F(Selector, TheBridgeRefusesBuiltInCommandsAndPassesTheProgramsOwn) {
  Child child = start_selector();
  const char* cases[][2] = {
      {"window:close", "err:Command window:close not allowed"},
      {"window:hide", "err:Command window:hide not allowed"},
      {"shell-integration:open", "err:Command shell-integration:open not allowed"},
      {"running_tenants", "ok:[]"},
      {"elsewhere:thing", "err:Command elsewhere:thing not found"},
      {"Select_tenant", "err:Command Select_tenant not found"},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    const std::string script = std::string("belvanto.invoke('") + name +
                               "', {url: 'https://example.invalid/'}).then(v => 'ok:' + JSON.stringify(v), e => 'err:' + e)";
    EXPECT_EQ(shell.eval("selector", script), json(expected));
  }
  // The refused window commands left the selector as it was.
  EXPECT_TRUE(shell.window("selector").has_value());
  EXPECT_TRUE(child.running());
}

// The isolated launch context: tenant M1 at once in the window "main", with the splash.
class DirectStart : public testing::Test {
 protected:
  void SetUp() override {
    home = shell.temp() / "belvanto-buildtest" / "smoke-app-data";
    std::filesystem::create_directories(home);
    title = "Belvanto Buildtest (" + unique_digits() + ")";
    shell.set("BELVANTO_HOME", platform::path_to_utf8(home).c_str());
    shell.set("BELVANTO_DESKTOP_PORT", std::to_string(reserved_port()).c_str());
    shell.set("BELVANTO_SINGLE_INSTANCE_ID", ("Local\\Norvane.Belvanto.build-test." + unique_digits()).c_str());
    shell.set("BELVANTO_WINDOW_TITLE", title.c_str());
  }
  ShellEnvironment shell;
  std::filesystem::path home;
  std::string title;
};

std::vector<std::string> timing_labels(const std::string& log) {
  std::vector<std::string> labels;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // "<unix ms> <tag> +<n>ms <label>"
    std::size_t at = 0;
    for (int field = 0; field < 3 && at != std::string::npos; ++field) at = line.find(' ', at == 0 ? 0 : at + 1);
    if (at != std::string::npos) labels.push_back(line.substr(at + 1));
  }
  return labels;
}

TEST_F(DirectStart, ShowsTheSplashInTheWindowMainWithTheGivenTitle) {
  // The backend holds its ready line back, so the splash stays until the test has read it.
  shell.set("BELVANTO_DOUBLE_MODE", "late-ready:20000");
  Child child = shell.start();
  ASSERT_TRUE(shell.eval_until("main", "document.readyState === 'complete' && location.pathname === '/index.html'"))
      << child.errors();
  EXPECT_EQ(shell.eval("main", "document.getElementById('status').textContent"), "Anwendung wird gestartet ...");
  EXPECT_EQ(shell.eval("main", "document.getElementById('tenants').hidden"), true);
  const auto window = shell.window("main");
  ASSERT_TRUE(window);
  EXPECT_EQ((*window)["title"], title);
  EXPECT_FALSE(shell.window("selector"));
}

TEST_F(DirectStart, TheTimingLogHoldsTheMarksOfEntrySetUpAndSequenceInOrder) {
  Child child = shell.start();
  const auto log = home / "Logs" / "startup-timing.log";
  ASSERT_TRUE(wait_until(
      [&] { return std::filesystem::exists(log) && read_file(log).find("shell:focus-receiver-ende") != std::string::npos; },
      30s))
      << child.errors();
  const auto labels = timing_labels(read_file(log));
  const std::vector<std::string> expected = {
      "main:argumente-fertig",      "startup::decide-begin",     "startup::decide-ende",
      "shell:app-gebaut",           "shell:setup-begin",         "shell:fenster-config-fertig",
      "shell:hauptfenster-gebaut",  "shell:vor-launch_backend",  "shell:focus-receiver-begin",
      "shell:focus-receiver-ende"};
  std::size_t at = 0;
  for (const auto& mark : expected) {
    const auto found = std::find_if(labels.begin() + static_cast<long>(at), labels.end(),
                                    [&](const std::string& label) { return label.rfind(mark, 0) == 0; });
    ASSERT_NE(found, labels.end()) << mark << " missing after position " << at << " in:\n" << read_file(log);
    at = static_cast<std::size_t>(found - labels.begin()) + 1;
  }
}

}  // namespace
}  // namespace belvanto::test
