// The ready handshake against real backends: the stand-in backend launched as the shell
// launches it (with its switches to misbehave), and this test executable writing a chosen
// first line. Every failure must end in the start-failure report: the log line, the error box,
// the backend stopped and the exit request with code 1.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <cstdio>
#include <thread>

#include "backend_supervision/backend_http.h"
#include "backend_supervision/ready_handshake.h"
#include "instance_control/running_backend.h"
#include "main_road_fixture.h"
#include "platform/tcp.h"
#include "records/data_root.h"
#include "support/ports.h"
#include "web_transport/app_origin.h"

namespace fs = std::filesystem;

namespace {

// Turns each pair of hex digits into one byte, so "0a" gives a line feed. A trailing odd digit is
// dropped, and a pair that is not hex makes std::stoi throw.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Inverse of from_hex: each byte becomes two lower-case digits, high half first, so a byte 0xff
// gives "ff". The cast to unsigned char keeps bytes above 0x7f from indexing kHex with a negative
// value.
std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kHex[static_cast<unsigned char>(c) & 15]);
  }
  return out;
}

}  // namespace

// args: the first output line in hexadecimal. Writes it and then waits to be ended.
BELVANTO_TEST_HELPER(ready_line_writer) {
  // The line arrives hex-encoded so that line feeds, carriage returns and bytes such as 0xFF pass
  // through the argument list unchanged.
  const std::string line = from_hex(args.at(0));
#ifdef _WIN32
  // The bytes must reach the pipe unchanged: no line feed turned into CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  // fwrite with an explicit size writes every byte, even an embedded NUL. The flush pushes the
  // bytes into the pipe before the long sleep.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  // The helper stays alive after writing, so the handshake faces a running process with an open
  // pipe. The failure path must end it, and expect_start_failure checks that through the recorded
  // pid.
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}

namespace belvanto {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

// Handed to the handshake context by HandshakeLine. The {RECORD} row's record carries this id,
// while {OTHER} carries a different one.
constexpr const char* kInstanceId = "0123456789abcdef0123456789abcdef";
constexpr const char* kHandshakeToken = "Tok3n_for-the-handshake-test_0123456789abcd";

// Each test gets a fresh environment, box recorder, shell state and fake application. The
// handshake reports into app and state, and the checks read them back from there.
struct HandshakeFixture : ::testing::Test {
  test::MainRoadEnvironment env;
  test::BoxRecorder boxes;
  ShellState state;
  test::FakeApplication app;
  // Stays 0 until a launch records the backend's pid, and expect_start_failure checks that the
  // process ended only when it is non-zero. It is shared so that the recording system given to
  // launch and the fixture see the same value.
  std::shared_ptr<std::uint32_t> backend_pid = std::make_shared<std::uint32_t>(0);
  // Short waits: a test that waits a limit out takes milliseconds, not the product's seconds.
  HandshakeLimits limits{.ready_wait = 30s, .health_tries = 8, .health_pause = 50ms, .splash_minimum = 100ms};


  // Dereferences the result without checking it, so it assumes the tenant root under the product
  // folder of the machine data root resolves.
  std::string home() { return *resolve_tenant_root(machine_data_root() / "Belvanto"); }

  // Port 0 lets the backend choose its own port; any other value is requested as given. The limits
  // are copied into the callback here, so each test must set them before calling launch, and a
  // later change does not reach a handshake already started.
  Status launch(std::uint16_t port = 0) {
    const HandshakeLimits chosen = limits;
    return launch_backend_with(app, state.backend, Tenant{"M1", "Erster Mandant", "#005EA8", std::nullopt}, true, port,
                               [this, chosen](HandshakeContext context) {
                                 context.limits = chosen;
                                 run_backend_handshake(std::move(context), app, state);
                               },
                               test::pid_recording_system(backend_pid));
  }

  // The end of a failed start, as the report leaves it.
  void expect_start_failure(const std::string& stage, const std::string& message, bool instance_stored = false) {
    // The exit request is awaited first. ASSERT stops the check here if it never comes, because
    // the later checks would then read an unfinished state.
    ASSERT_TRUE(wait_until([&] { return app.exit_code().has_value(); }, 60s));
    EXPECT_EQ(app.exit_code(), 1);
    const std::string line = "Start fehlgeschlagen (" + stage + "): " + message;
    // The startup log must hold exactly this one line and a line feed, so a second report or any
    // extra text fails.
    EXPECT_EQ(test::read_file(fs::path(home()) / "Logs" / "desktop-startup.log"), line + "\n");
    const auto shown = boxes.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].caption, "Belvanto – Startfehler");
    // The box text must contain the log line set off by a blank line on each side, not merely
    // mention it somewhere.
    EXPECT_NE(shown[0].text.find("\n\n" + line + "\n\n"), std::string::npos) << shown[0].text;
    EXPECT_EQ(shown[0].flags, platform::kMbOk | platform::kMbIconError);
    // The report must have cleared the stored backend record.
    EXPECT_TRUE(test::backend_record_empty(state));
    if (*backend_pid != 0) {
      // The backend process must end within 10 s.
      EXPECT_TRUE(wait_until([&] { return !platform::process_alive(*backend_pid); }, 10s));
    }
    // Only a failure that comes after the instance was recorded passes true. Every other caller
    // expects no active instance.
    EXPECT_EQ(active_instance(state.backend.active).has_value(), instance_stored);
  }
};

// A minimal window template with a label and the local page. The tests use the labels "selector"
// and "main".
webview::WindowTemplate window(const std::string& label) {
  webview::WindowTemplate tpl;
  tpl.label = label;
  tpl.url = "index.html";
  return tpl;
}

TEST_F(HandshakeFixture, AReadyBackendTakesOverTheWindowAndTheSelectorGoes) {
  ASSERT_TRUE(app.build_window(window("selector"), {}));
  ASSERT_TRUE(app.build_window(window("main"), {}));
  // The backend picks its own port here, and the check further down only requires that port to be
  // non-zero.
  ASSERT_TRUE(launch());

  const std::string address = tenant_app_origin("M1") + "/logout";
  auto main = app.window("main");
  ASSERT_TRUE(test::wait_for_hand_over(app));
  // The order is checked: navigate to the tenant's logout address, then show, then focus. Nothing
  // else may reach "main".
  EXPECT_EQ(main->commands(), (std::vector<std::string>{"navigate " + address, "show", "focus"}));
  // A successful hand-over removes the selector window.
  EXPECT_EQ(app.window("selector"), nullptr);
  EXPECT_FALSE(app.exit_code().has_value());
  EXPECT_TRUE(boxes.shown().empty());

  const auto instance = active_instance(state.backend.active);
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance->tenant_id, "M1");
  EXPECT_EQ(instance->root, home());
  // The stored pid must equal the one recorded at spawn, which ties the instance to the launched
  // process.
  EXPECT_EQ(instance->pid, *backend_pid);
  EXPECT_NE(instance->port, 0);
  // The health check runs again against the stored instance, so the stored port and identity must
  // still answer.
  EXPECT_TRUE(backend_health_ok(*instance));
  // The transport was attached: the web view of "main" takes every request.
  EXPECT_FALSE(main->webview()->filters.empty());

  const std::string timing = test::read_file(fs::path(home()) / "Logs" / "startup-timing.log");
  // Every mark from the ready line to the navigate command must appear in the timing log. Their
  // order is not checked.
  for (const char* mark : {"backend:READY-Zeile-empfangen", "backend:health-ok", "splash-mindestdauer-ende",
                           "navigate-gesendet"}) {
    EXPECT_NE(timing.find(mark), std::string::npos) << mark;
  }
  // Stops the backend so that it does not outlive the test.
  stop_backend(state.backend);
}

struct DoubleFailure {
  const char* name;
  const char* mode;
  bool fixed_port;  // ask for a given free port instead of 0
  const char* stage;
  const char* message;
  // 30 s matches the fixture. The rows that wait the limit out shorten it to 300 ms.
  std::chrono::milliseconds ready_wait = 30s;
};

// Joins the fixture with a parameter so that each DoubleFailure row runs as its own named test.
class HandshakeDoubleFailure : public HandshakeFixture, public ::testing::WithParamInterface<DoubleFailure> {};

TEST_P(HandshakeDoubleFailure, EndsTheStartWithItsStageAndText) {
  const DoubleFailure& c = GetParam();
  // The variable is set only for the length of this test, and the backend started by launch gets
  // it through the environment.
  test::ScopedEnv mode("BELVANTO_DOUBLE_MODE", c.mode);
  // This must come before launch, which copies the limits.
  limits.ready_wait = c.ready_wait;
  ASSERT_TRUE(app.build_window(window("main"), {}));
  // With fixed_port a reserved free port is requested, so the WrongPort row has a concrete port
  // that the backend's reported port can differ from.
  ASSERT_TRUE(launch(c.fixed_port ? test::reserved_port() : 0));
  expect_start_failure(c.stage, c.message);
  // A failed handshake sends nothing to the main window, not even the navigate.
  EXPECT_TRUE(app.window("main")->commands().empty());
}

// The last lambda turns each row's name into the test name. NoOutput shows the same summary form
// that summarize_backend_line gives for an empty line. A health reply from another instance ends
// with the same text as a health check that never passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeDoubleFailure,
    ::testing::Values(
        // The text names the product's limit; the test's limit is shorter.
        DoubleFailure{"Late", "late-ready:20000", false, "Backend-Handshake", "Zeitüberschreitung nach 30 Sekunden",
                      300ms},
        DoubleFailure{"NeverReady", "no-ready", false, "Backend-Handshake", "Zeitüberschreitung nach 30 Sekunden",
                      300ms},
        DoubleFailure{"Malformed", "bad-json", false, "Backend-Handshake",
                      "Die Backendmeldung enthält kein gültiges JSON"},
        DoubleFailure{"WrongPort", "wrong-port", true, "Backend-Handshake",
                      "Der Backendport weicht vom angeforderten Port ab"},
        DoubleFailure{"NoOutput", "exit-before-ready", false, "Backend-Handshake",
                      "Die erste Backendmeldung entspricht nicht dem Startvertrag (0 Bytes; Präfix ; Inhalt: )"},
        DoubleFailure{"HealthNeverPasses", "health-fail", false, "Backend-Healthcheck",
                      "Der authentisierte Healthcheck war nach 30 Sekunden nicht bereit"},
        DoubleFailure{"HealthOfAnotherInstance", "health-mismatch", false, "Backend-Healthcheck",
                      "Der authentisierte Healthcheck war nach 30 Sekunden nicht bereit"},
        DoubleFailure{"DiesDuringTheHandshake", "crash-after-ready:0,health-fail", false, "Backend-Healthcheck",
                      "Der authentisierte Healthcheck war nach 30 Sekunden nicht bereit"}),
    [](const auto& info) { return std::string(info.param.name); });

// No window is built, so the handshake gets as far as the window lookup and fails there.
TEST_F(HandshakeFixture, WithoutAWindowMainTheStartFails) {
  ASSERT_TRUE(launch());
  // The instance is stored before the window is looked up.
  expect_start_failure("Desktop-Fenster", "Das Hauptfenster wurde nicht gefunden", true);
}

TEST_F(HandshakeFixture, AStartWhoseWindowWentAwayWhileItsCloseRunsEndsWithoutAReport) {
  ASSERT_TRUE(app.build_window(window("selector"), {}));
  // "main" went away by itself; its close completion is on its way and ends the shell.
  state.window_lost.store(true);
  ASSERT_TRUE(launch());
  const fs::path timing = fs::path(home()) / "Logs" / "startup-timing.log";
  // The last mark before the hand-over looks for the window.
  ASSERT_TRUE(wait_until([&] { return test::read_file(timing).find("splash-mindestdauer-ende") != std::string::npos; }, 30s));
  // A report would follow at once; the handshake is left time to give one before it is joined.
  std::this_thread::sleep_for(500ms);
  // Once the handshake is joined, no report can still arrive, so the absences checked below are
  // final.
  app.end_tasks();
  EXPECT_FALSE(app.exit_code().has_value());
  EXPECT_TRUE(boxes.shown().empty());
  // Not even the startup log file exists, so this end left no report.
  EXPECT_FALSE(fs::exists(fs::path(home()) / "Logs" / "desktop-startup.log"));
  // The selector is left untouched: it is neither closed nor sent any command.
  EXPECT_TRUE(app.window("selector")->commands().empty());
  stop_backend(state.backend);
}

TEST_F(HandshakeFixture, AFailingSelectorHandOverKeepsTheSelectorAndDoesNotShowMain) {
  ASSERT_TRUE(app.build_window(window("selector"), {}));
  ASSERT_TRUE(app.build_window(window("main"), {}));
  // Every command to the selector fails, which makes closing it the step that fails.
  app.window("selector")->fail_commands(true);
  ASSERT_TRUE(launch());
  // Waits 40 s, longer than the fixture's 30 s ready wait.
  ASSERT_TRUE(wait_until([&] { return app.exit_code().has_value(); }, 40s));
  const std::string log = test::read_file(fs::path(home()) / "Logs" / "desktop-startup.log");
  // Only the stage is checked. The text after it depends on the failing window command.
  EXPECT_TRUE(log.starts_with("Start fehlgeschlagen (Mandantenauswahl schliessen): ")) << log;
  const auto commands = app.window("main")->commands();
  // main received its navigate before the selector close failed, but never show or focus.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(commands[0].starts_with("navigate "));
  // The selector window stays after the failed close.
  EXPECT_NE(app.window("selector"), nullptr);
}

// A fatal error on the handshake thread is a start failure, not a silent end.
TEST_F(HandshakeFixture, ADamagedInstanceLockEndsTheStartWithAReport) {
  // The exception thrown inside the lock's callback is caught here, so only its effect remains:
  // per the expected message, the lock is poisoned when the handshake uses it.
  try {
    (void)state.backend.active.instance.with([](auto&) -> int { throw std::runtime_error("fatal"); });
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(app.build_window(window("main"), {}));
  ASSERT_TRUE(launch());
  // The internal error's text is carried into the message after the colon.
  expect_start_failure("Backend-Handshake",
                       "Der Backend-Handshake wurde durch einen internen Fehler abgebrochen: active instance lock poisoned");
}

// The first line exactly as a backend writes it, read through a real pipe.
struct LineCase {
  const char* name;
  // The line is written to the pipe exactly as given, placeholders aside.
  std::string line;  // {port} and {pid} are not replaced: the checks below never reach health
  // The exact text the report must give for this line.
  const char* message;
};

// Builds one complete instance record. The root goes through nlohmann::json's dump, so quotes and
// backslashes in the path come out escaped. Port 51234 and pid 77 are fixed values.
std::string record(const std::string& tenant, const std::string& root, const std::string& instance) {
  return R"({"schema":"norvane.belvanto-instance/v1","tenant_id":")" + tenant + R"(","root":)" +
         nlohmann::json(root).dump() + R"(,"instance_id":")" + instance + R"(","port":51234,"pid":77,"ready":true})";
}

class HandshakeLine : public HandshakeFixture, public ::testing::WithParamInterface<LineCase> {};

TEST_P(HandshakeLine, IsCheckedAgainstTheContract) {
  const LineCase& c = GetParam();
  // Creates the product folder so that home() can resolve the tenant root.
  fs::create_directories(machine_data_root() / "Belvanto");
  const std::string root = home();
  std::string line = c.line;
  // Every {ROOT} is replaced, and the search starts again from the front after each replacement.
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{ROOT}", root}}) {
    for (auto at = line.find(key); at != std::string::npos; at = line.find(key)) line.replace(at, key.size(), value);
  }
  if (line.find("{RECORD}") != std::string::npos) {
    // 8 and 7 are the lengths of "{RECORD}" and "{OTHER}". Only the first occurrence of each is
    // replaced.
    line.replace(line.find("{RECORD}"), 8, record("M1", root, kInstanceId));
  }
  if (line.find("{OTHER}") != std::string::npos) {
    line.replace(line.find("{OTHER}"), 7, record("M1", root, "ffffffffffffffffffffffffffffffff"));
  }

  platform::SpawnRequest request;
  request.program = platform::executable_path();
  // The test executable starts itself as the ready_line_writer helper, with the line hex-encoded.
  request.arguments = {"--helper", "ready_line_writer", to_hex(line)};
  // The child starts suspended and is resumed only after its pid is recorded.
  auto child = platform::spawn_suspended(request);
  ASSERT_TRUE(child);
  *backend_pid = child->pid;
  ASSERT_TRUE(resume_backend_thread(*child));
  // The context is filled in by hand instead of through launch, and the child's stdout pipe is the
  // handshake's input. No port is requested.
  HandshakeContext context;
  context.output_pipe = std::move(child->stdout_read);
  context.tenant_home = root;
  context.tenant_id = "M1";
  context.instance_id = kInstanceId;
  context.instance_token = kHandshakeToken;
  context.limits = limits;
  (void)state.backend.process.child.with([&](auto& slot) { slot = std::move(*child); });

  // Runs on the test thread. The child was first moved into the shell's process slot, where the
  // failure report can reach it.
  run_backend_handshake(std::move(context), app, state);
  // Every row fails in the handshake stage, and only the message differs.
  expect_start_failure("Backend-Handshake", c.message);
}

// Port 0 is reported as a mismatch, while a port given as text, as a fraction, above 65535, or a
// first value that is not an object is invalid. A pid above 32 bits is invalid. Text after the
// JSON makes it invalid JSON. BlankBeforePrefix counts 10 bytes: the blank, eight letters and the
// line feed.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeLine,
    ::testing::Values(
        LineCase{"AnotherInstance", "BELVANTO_INSTANCE_READY={OTHER}\n", "Backend-Handshake passt nicht zur Instanz"},
        LineCase{"NotARecord", "BELVANTO_INSTANCE_READY={\"port\":51234,\"pid\":77}\n",
                 "Backend-Handshake ist ungueltig"},
        LineCase{"PortAsText", "BELVANTO_INSTANCE_READY={\"port\":\"51234\",\"pid\":77}\n",
                 "Der Backendport fehlt oder ist ungültig"},
        LineCase{"PortAsFraction", "BELVANTO_INSTANCE_READY={\"port\":8765.0,\"pid\":77}\n",
                 "Der Backendport fehlt oder ist ungültig"},
        LineCase{"PortTooLarge", "BELVANTO_INSTANCE_READY={\"port\":65536,\"pid\":77}\n",
                 "Der Backendport fehlt oder ist ungültig"},
        LineCase{"PortZero", "BELVANTO_INSTANCE_READY={\"port\":0,\"pid\":77}\n",
                 "Der Backendport weicht vom angeforderten Port ab"},
        LineCase{"NotAnObject", "BELVANTO_INSTANCE_READY=[51234]\n", "Der Backendport fehlt oder ist ungültig"},
        LineCase{"PidTooLarge", "BELVANTO_INSTANCE_READY={\"port\":51234,\"pid\":4294967296}\n",
                 "Die Backend-Prozess-ID fehlt oder ist ungültig"},
        LineCase{"TrailingText", "BELVANTO_INSTANCE_READY={\"port\":1} x\n",
                 "Die Backendmeldung enthält kein gültiges JSON"},
        LineCase{"BlankBeforePrefix", " BELVANTO\n",
                 "Die erste Backendmeldung entspricht nicht dem Startvertrag (10 Bytes; Präfix 20 42 45 4C 56 41 4E 54 "
                 "4F 0A; Inhalt: BELVANTO)"},
        LineCase{"NotUtf8", "BELVANTO_INSTANCE_READY=\xff\n", "Die erste Backendmeldung ist kein gültiges UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandshakeFixture, AnOversizedFirstLineIsReadOnlyToItsLimit) {
  test::ScopedEnv mode("BELVANTO_DOUBLE_MODE", "oversized-line:6000");
  ASSERT_TRUE(app.build_window(window("main"), {}));
  ASSERT_TRUE(launch());
  ASSERT_TRUE(wait_until([&] { return app.exit_code().has_value(); }, 40s));
  const std::string log = test::read_file(fs::path(home()) / "Logs" / "desktop-startup.log");
  // The summary reports 4097 bytes rather than the line's full length, so reading stopped there.
  // The prefix shows the first 12 bytes.
  EXPECT_TRUE(log.starts_with("Start fehlgeschlagen (Backend-Handshake): Die erste Backendmeldung entspricht nicht "
                              "dem Startvertrag (4097 Bytes; Präfix 42 45 4C 56 41 4E 54 4F 5F 49 4E 53; Inhalt: "))
      << log;
}

struct AcceptedLine {
  const char* name;
  const char* mode;
};

class HandshakeAccepts : public HandshakeFixture, public ::testing::WithParamInterface<AcceptedLine> {};

TEST_P(HandshakeAccepts, AReadyLineInAnotherAllowedForm) {
  test::ScopedEnv mode("BELVANTO_DOUBLE_MODE", GetParam().mode);
  ASSERT_TRUE(app.build_window(window("main"), {}));
  ASSERT_TRUE(launch());
  // Each allowed form must still reach the hand-over and store the instance, with no exit request.
  ASSERT_TRUE(test::wait_for_hand_over(app));
  EXPECT_TRUE(active_instance(state.backend.active).has_value());
  EXPECT_FALSE(app.exit_code().has_value());
  stop_backend(state.backend);
}

// The accepted forms are a CR LF line end, the prefix written twice, and a health check that fails
// at first but passes before the tries run out.
INSTANTIATE_TEST_SUITE_P(Cases, HandshakeAccepts,
                         ::testing::Values(AcceptedLine{"CrLf", "ready-crlf"},
                                           AcceptedLine{"PrefixTwice", "ready-prefix-twice"},
                                           AcceptedLine{"HealthLateButInTime", "health-fail-first:5"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SummaryCase {
  std::string line;
  std::string summary;
};

TEST(BackendLineSummary, DescribesWithoutRevealingLongTokens) {
  // A summary has three parts. It gives the byte count, then at most the first 12 bytes in
  // upper-case hex, then the content with the line end dropped, tabs shown as blanks and blanks
  // trimmed at both ends. "  ä-b \n" counts 8 bytes because ä takes two.
  const SummaryCase cases[] = {
      {"", "0 Bytes; Präfix ; Inhalt: "},
      {"abc\n", "4 Bytes; Präfix 61 62 63 0A; Inhalt: abc"},
      {"a\tb\n", "4 Bytes; Präfix 61 09 62 0A; Inhalt: a b"},
      {std::string(24, 'x') + "\n", "25 Bytes; Präfix 78 78 78 78 78 78 78 78 78 78 78 78; Inhalt: " + std::string(24, 'x')},
      {"k=" + std::string(25, 'y'), "27 Bytes; Präfix 6B 3D 79 79 79 79 79 79 79 79 79 79; Inhalt: k=<redacted:25>"},
      {std::string(250, '.'), "250 Bytes; Präfix 2E 2E 2E 2E 2E 2E 2E 2E 2E 2E 2E 2E; Inhalt: " + std::string(240, '.')},
      {"  ä-b \n", "8 Bytes; Präfix 20 20 C3 A4 2D 62 20 0A; Inhalt: ä-b"},
  };
  // 24 x's are shown whole, but the 25 characters after "k=" become <redacted:25>. 250 dots are
  // shown as 240, so the content is cut at that length.
  for (const auto& c : cases) EXPECT_EQ(summarize_backend_line(c.line), c.summary) << c.line;
}

}  // namespace
}  // namespace belvanto
