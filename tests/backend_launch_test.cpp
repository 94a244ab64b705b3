// The backend launch, run in a process of its own whose program folder the test lays out: the
// backend there is this test executable recording what it receives.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include "backend_process_helpers.h"
#include "backend_supervision/backend_launch.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "records/backend_state.h"
#include "records/data_root.h"
#include "support/child.h"
#include "support/fake_app.h"
#include "support/fixtures.h"
#include "support/helpers.h"
#include "tenant_management/file_lock_guard.h"

namespace fs = std::filesystem;

namespace belvanto {
namespace {

// Flushes after each line so the parent sees it at once, even in the "hold" scenario, which never
// returns and is killed from outside.
void say(const std::string& key, const std::string& value) {
  std::printf("%s=%s\n", key.c_str(), value.c_str());
  std::fflush(stdout);
}

// Whether nobody holds "coordination.lock" any more: an exclusive try from a handle of our own.
std::string coordination_lock_state() {
  const auto path = machine_data_root() / "MultiMandant" / "coordination.lock";
  // Returns "none" when the lock file does not exist, so a run without coordination files can be
  // told apart from "free".
  if (!platform::metadata_follow(path)) return "none";
  auto file = platform::open_lock_file(path, true);
  if (!file) return "unopenable";
  const auto got = platform::try_lock_first_byte(*file, true);
  if (!got) return "error";
  // A successful try is undone at once, so the probe leaves the lock as it found it.
  if (*got) platform::unlock_first_byte(*file);
  return *got ? "free" : "held";
}

// What a scenario changes of the real launch.
LaunchSystem scenario_system(const std::string& scenario, std::shared_ptr<std::uint32_t> spawned_pid) {
  LaunchSystem system;
  // The real suspended spawn stays in place, and the new pid is stored through the shared pointer.
  // The helper can then still report child_alive after the launch has returned, including on
  // failure.
  system.spawn = [scenario, spawned_pid](const platform::SpawnRequest& request) {
    auto child = platform::spawn_suspended(request);
    if (child) {
      *spawned_pid = child->pid;
      // With the stdin write end gone, no release byte can be sent. The table expects
      // "Backendfreigabe fehlt" with only "stdout,process" left in the record.
      if (scenario == "release_missing") child->stdin_write.reset();
      if (scenario == "readiness_missing") child->stdout_read.reset();
      if (scenario == "release_fails") {
        // A handle that refuses writing stands in for a pipe that breaks.
        const auto own = platform::executable_path();
        // The handle comes from opening this running test executable itself.
        child->stdin_write = std::move(*platform::open_lock_file(own, false));
      }
    }
    return child;
  };
  // Replaces spawning entirely, so spawned_pid stays 0 and the table marks child_alive as "-".
  if (scenario == "spawn_fails") {
    system.spawn = [](const platform::SpawnRequest&) -> Result<platform::ChildProcess> {
      return fail_win32(platform::kErrorAccessDenied);
    };
  }
  // Only the secret source fails. The row still expects startup-timing.log in the tenant home, so
  // the log root is set before this step.
  if (scenario == "random_fails") {
    system.secret_bytes = []() -> Result<std::array<std::uint8_t, 32>> { return fail(kRandomUnavailable); };
  }
  if (scenario == "job_fails") {
    // A child already exists at this point, and the table expects it to be gone afterwards
    // (child_alive "0").
    system.create_job = [](const platform::ChildProcess&) -> Result<platform::KillOnCloseJob> {
      return fail("Backend-Job konnte nicht zugeordnet werden");
    };
  }
  if (scenario == "resume_fails") {
    // A child whose threads are all gone: the walk finds none to open.
    system.resume = [](const platform::ChildProcess& child) {
      (void)platform::terminate_process(child, 1);
      while (platform::process_alive(child.pid)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // By now the real resume has no live thread to open, so it must fail on its own.
      return resume_backend_thread(child);
    };
  }
  if (scenario == "snapshot_fails") {
    // The error text becomes the launch's result unchanged, as the "Snapshot" row checks.
    system.resume = [](const platform::ChildProcess&) -> Status { return fail("Backend-Threadliste fehlt"); };
  }
  // "plain", "twice", "hold" and the two damaged-lock scenarios use only the pid-recording spawn
  // over the default system.
  return system;
}

}  // namespace
}  // namespace belvanto

// args: scenario, tenant id, tenant name, multi-tenant ("1"/"0"), port.
// Prints what the launch returned and what it left behind as "key=value" lines.
BELVANTO_TEST_HELPER(launch) {
  using namespace belvanto;
  // Expected args: scenario, tenant id, tenant name, "1" or "0" for multi-tenant, port.
  const std::string scenario = args.at(0);
  // The spawned backend is a copy of this executable and inherits this variable, which selects the
  // recorder helper for it.
  platform::env_set("BELVANTO_TEST_HELPER", belvanto::test::kRecorderHelper);
  BackendState backend;
  test::FakeApp app;
  BackendProcess* process = &backend.process;
  BackendJob* job = &backend.job;
  // A throw inside with() damages the guarded record. Every later with() then fails, which shows
  // up as "damaged" in the output.
  if (scenario == "job_lock_damaged") {
    try {
      (void)job->job.with([](auto&) { throw std::runtime_error("fatal"); });
    } catch (const std::runtime_error&) {
    }
  }
  if (scenario == "process_lock_damaged") {
    try {
      (void)process->child.with([](auto&) { throw std::runtime_error("fatal"); });
    } catch (const std::runtime_error&) {
    }
  }

  // Waited on only after a successful launch. All handshake lines are printed, and the lock
  // released, before the final state is read.
  std::promise<void> handshake_done;
  auto done = handshake_done.get_future();
  HandshakeBody handshake = [&handshake_done, scenario](HandshakeContext context) {
    std::string line;
    char c = 0;
    // Reads one byte at a time up to 4097 bytes, stopping at EOF, a read error or '\n'. For
    // example, "BELVANTO_TEST_BACKEND_UP\r\n" yields the bare name.
    while (line.size() < 4097) {
      const auto n = platform::read_some(context.output_pipe, std::span<char>(&c, 1));
      if (!n || *n == 0 || c == '\n') break;
      if (c == '\r') continue;  // a text stream on Windows
      line.push_back(c);
    }
    say("handshake.line", line);
    say("handshake.home", context.tenant_home);
    say("handshake.tenant", context.tenant_id);
    say("handshake.instance_id", context.instance_id);
    say("handshake.token_size", std::to_string(context.instance_token.size()));
    say("handshake.port", std::to_string(context.requested_port));
    say("handshake.lock", context.coordination_lock ? "1" : "0");
    // Probed from a separate handle while the context still owns the lock. The expected value is
    // "held" for a multi-tenant launch and "free" in the isolated context.
    say("handshake.lock_state_inside", coordination_lock_state());
    // Releasing the lock here is why the final lock_state is expected to be "free".
    context.coordination_lock.reset();
    handshake_done.set_value();
  };

  // A value of 0 means no child was spawned, and child_alive then reports "0".
  auto spawned_pid = std::make_shared<std::uint32_t>(0);
  // The colour given here is what BELVANTO_TENANT_COLOR must carry.
  const Tenant tenant{args.at(1), args.at(2), "#123456", std::nullopt};
  const bool multi = args.at(3) == "1";
  // For example, "8765" becomes the backend argument "--port 8765".
  const auto port = static_cast<std::uint16_t>(std::stoul(args.at(4)));
  const auto result =
      launch_backend_with(app, backend, tenant, multi, port, handshake, scenario_system(scenario, spawned_pid));
  say("result", result ? "ok" : result.error().text);
  if (result) done.wait();

  // The second launch reuses the same BackendState with a default system. It must be refused while
  // the first child and its records stay as they were.
  if (scenario == "twice") {
    const auto again = launch_backend_with(app, backend, tenant, multi, port, handshake, LaunchSystem{});
    say("second", again ? "ok" : again.error().text);
  }
  // Never reaches the state report. The test reads child_pid and kills this process.
  if (scenario == "hold") {
    say("child_pid", std::to_string(*spawned_pid));
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  // Names the handles still stored, such as "stdin,stdout,process". A successful launch is
  // expected to leave only "process".
  const auto stored = process->child.with([](std::optional<platform::ChildProcess>& c) {
    if (!c) return std::string("empty");
    return std::string(c->stdin_write ? "stdin," : "") + (c->stdout_read ? "stdout," : "") + "process";
  });
  say("process", stored ? *stored : "damaged");
  const auto job_state =
      job->job.with([](std::optional<platform::KillOnCloseJob>& j) { return std::string(j ? "stored" : "empty"); });
  say("job", job_state ? *job_state : "damaged");
  say("child_alive", *spawned_pid != 0 && platform::process_alive(*spawned_pid) ? "1" : "0");
  say("lock_state", coordination_lock_state());
  return 0;
}

namespace belvanto {
namespace {

using test::parse_lines;
using test::ScopedEnv;

// The data root sits under the temporary PROGRAMDATA. coordination_lock_state and the launch find
// MultiMandant there.
struct LaunchFixture : ::testing::Test {
  test::TempDir temp;
  fs::path data_root = temp / "pd" / "Norvane";
  fs::path record = temp / "record.txt";
  ScopedEnv programdata{"PROGRAMDATA", platform::path_to_utf8(temp / "pd").c_str()};
  // Tells the recorder where to write what it received.
  ScopedEnv record_env{"BELVANTO_TEST_RECORD", platform::path_to_utf8(record).c_str()};
  // By default the recorder exits after its ready line. Tests that need a living child set "stay".
  ScopedEnv mode_env{"BELVANTO_TEST_BACKEND_MODE", "exit"};
  // The launch's own environment must not leak through: these are set for the shell.
  ScopedEnv stale_mm{"BELVANTO_MM_ACTIVE", "stale"};
  ScopedEnv stale_name{"BELVANTO_TENANT_NAME", "stale"};
  ScopedEnv stale_color{"BELVANTO_TENANT_COLOR", "stale"};
  ScopedEnv stale_smoke{"BELVANTO_SMOKE_CONTEXT", "stale"};
  ScopedEnv stale_required{"BELVANTO_COORDINATION_REQUIRED", "stale"};
  ScopedEnv unrelated{"BELVANTO_UNRELATED", "kept"};
  // A nullptr value unsets the variable. With all four build-test variables unset, the launch does
  // not run in the isolated context unless a test sets them.
  ScopedEnv title{"BELVANTO_WINDOW_TITLE", nullptr};
  ScopedEnv home{"BELVANTO_HOME", nullptr};
  ScopedEnv port{"BELVANTO_DESKTOP_PORT", nullptr};
  ScopedEnv instance{"BELVANTO_SINGLE_INSTANCE_ID", nullptr};

  LaunchFixture() { fs::create_directories(data_root); }

  test::ProgramFolder program(bool with_backend = true) { return test::make_program_folder(temp / "prog", with_backend); }

  struct Outcome {
    std::map<std::string, std::string> said;
    std::string out;
    std::string err;
  };

  // Runs the launch helper in its own process with a 60-second limit. A nonzero exit code is
  // reported together with its stderr.
  Outcome run(const test::ProgramFolder& prog, const std::vector<std::string>& args) {
    std::vector<std::string> all{"--helper", "launch"};
    all.insert(all.end(), args.begin(), args.end());
    auto result = test::run_process(prog.tests, all, std::chrono::seconds(60));
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return Outcome{parse_lines(result.out), result.out, result.err};
  }

  // Waits up to 20 seconds for the recorder's file. The file appears whole because it is renamed
  // into place.
  std::map<std::string, std::string> recorded() {
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(record); }, std::chrono::seconds(20)));
    return parse_lines(test::read_file(record));
  }

  // Both lock files get a single zero byte by default.
  void prepare_coordination(std::string_view lock_content = std::string_view("\0", 1)) {
    fs::create_directories(data_root / "MultiMandant");
    test::write_file(data_root / "MultiMandant" / "coordination.lock", lock_content);
    test::write_file(data_root / "MultiMandant" / "writers.lock", std::string_view("\0", 1));
  }
};

// An empty string also passes.
bool all_of_alphabet(const std::string& text, std::string_view alphabet) {
  return text.find_first_not_of(alphabet) == std::string::npos;
}

// 32 random bytes give 43 characters here: 256 bits / 6 bits per character is 42.67, rounded up,
// without padding.
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

TEST_F(LaunchFixture, ASelectedTenantStartsWithItsEnvironmentAndTheReleaseByte) {
  prepare_coordination();
  fs::create_directories(data_root / "Belvanto_M2");
  const auto prog = program();
  // Port "0" is passed through as given, and "1" means multi-tenant.
  const auto said = run(prog, {"plain", "M2", "Buero Sued", "1", "0"}).said;
  ASSERT_EQ(said.at("result"), "ok");
  const auto got = recorded();
  const std::string home = *resolve_tenant_root(data_root / "Belvanto_M2");

  EXPECT_EQ(got.at("args"), "--port 0");
  // The single byte on stdin is the release byte. The launch keeps no other byte for the child.
  EXPECT_EQ(got.at("stdin"), "1");
  EXPECT_EQ(got.at("stdin_size"), "1");
  EXPECT_EQ(got.at("stderr_null"), "1");
#ifndef _WIN32
  // Only the three standard descriptors may reach the backend, so no other handle is inherited.
  EXPECT_EQ(got.at("fds"), "0,1,2");
#endif
  EXPECT_EQ(got.at("env.BELVANTO_HOME"), home);
  EXPECT_EQ(got.at("env.BELVANTO_TENANT_ID"), "M2");
  // The title joins product, tenant id and name with en dashes.
  EXPECT_EQ(got.at("env.BELVANTO_FOLDER_PICKER_OWNER_TITLE"), "Belvanto \u2013 M2 \u2013 Buero Sued");
  EXPECT_EQ(got.at("env.BELVANTO_MM_ACTIVE"), "1");
  EXPECT_EQ(got.at("env.BELVANTO_TENANT_NAME"), "Buero Sued");
  EXPECT_EQ(got.at("env.BELVANTO_TENANT_COLOR"), "#123456");
  // The fixture set this to "stale", so a multi-tenant launch must remove it, not pass it on.
  EXPECT_EQ(got.at("env.BELVANTO_SMOKE_CONTEXT"), "<absent>");
  EXPECT_EQ(got.at("env.BELVANTO_COORDINATION_REQUIRED"), "1");
  EXPECT_EQ(got.at("env.BELVANTO_UNRELATED"), "kept");

  const std::string id = got.at("env.BELVANTO_INSTANCE_ID");
  const std::string token = got.at("env.BELVANTO_INSTANCE_TOKEN");
  const std::string secret = got.at("env.BELVANTO_SESSION_SECRET");
  // 32 hex digits, that is 16 bytes.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(all_of_alphabet(id, "0123456789abcdef")) << id;
  for (const auto& value : {token, secret}) {
    EXPECT_EQ(value.size(), 43u);
    EXPECT_TRUE(all_of_alphabet(value, kUrlSafe)) << value;
  }
  EXPECT_NE(token, secret);

  // The handshake receives the pipe and everything the backend was given, and the lock.
  EXPECT_EQ(said.at("handshake.line"), "BELVANTO_TEST_BACKEND_UP");
  EXPECT_EQ(said.at("handshake.home"), home);
  EXPECT_EQ(said.at("handshake.tenant"), "M2");
  EXPECT_EQ(said.at("handshake.instance_id"), id);
  EXPECT_EQ(said.at("handshake.token_size"), "43");
  EXPECT_EQ(said.at("handshake.port"), "0");
  EXPECT_EQ(said.at("handshake.lock"), "1");
  EXPECT_EQ(said.at("handshake.lock_state_inside"), "held");
  EXPECT_EQ(said.at("lock_state"), "free");
  EXPECT_EQ(said.at("process"), "process");  // only the process and thread handles remain
  EXPECT_EQ(said.at("job"), "stored");
}

// Two runs, each checking that token and secret appear in no output and no file under the data
// root. Then all six values across both runs are compared.
TEST_F(LaunchFixture, EveryLaunchMakesNewValuesAndKeepsTheSecretsOutOfEveryText) {
  fs::create_directories(data_root / "Belvanto_M2");
  const auto prog = program();
  std::vector<std::string> tokens;
  for (int i = 0; i < 2; ++i) {
    // Removing the old record makes recorded() wait for this run's file.
    fs::remove(record);
    const auto outcome = run(prog, {"plain", "M2", "Zwei", "1", "8765"});
    ASSERT_EQ(outcome.said.at("result"), "ok");
    const auto got = recorded();
    EXPECT_EQ(got.at("args"), "--port 8765");
    for (const char* name : {"env.BELVANTO_INSTANCE_TOKEN", "env.BELVANTO_SESSION_SECRET"}) {
      const std::string value = got.at(name);
      tokens.push_back(value);
      EXPECT_EQ(outcome.out.find(value), std::string::npos) << name;
      EXPECT_EQ(outcome.err.find(value), std::string::npos) << name;
      for (const auto& entry : fs::recursive_directory_iterator(temp / "pd")) {
        if (entry.is_regular_file()) {
          EXPECT_EQ(test::read_file(entry.path()).find(value), std::string::npos) << entry.path();
        }
      }
    }
    tokens.push_back(got.at("env.BELVANTO_INSTANCE_ID"));
  }
  // After sorting, any duplicate lies next to its twin, so adjacent_find reaching the end means
  // all values differ.
  std::sort(tokens.begin(), tokens.end());
  EXPECT_EQ(std::adjacent_find(tokens.begin(), tokens.end()), tokens.end());
  // The start-up log of the tenant home exists (the launch names its log root).
  EXPECT_TRUE(fs::exists(data_root / "Belvanto_M2" / "Logs" / "startup-timing.log"));
}

TEST_F(LaunchFixture, WithoutMultiTenantOperationTheTenantVariablesAreRemoved) {
  const auto prog = program();
  const auto said = run(prog, {"plain", "M1", "Bestehender Mandant", "0", "8765"}).said;
  ASSERT_EQ(said.at("result"), "ok");
  const auto got = recorded();
  // Without multi-tenant operation the title is the bare product name.
  EXPECT_EQ(got.at("env.BELVANTO_FOLDER_PICKER_OWNER_TITLE"), "Belvanto");
  for (const char* name : {"env.BELVANTO_MM_ACTIVE", "env.BELVANTO_TENANT_NAME", "env.BELVANTO_TENANT_COLOR",
                           "env.BELVANTO_SMOKE_CONTEXT", "env.BELVANTO_COORDINATION_REQUIRED"}) {
    EXPECT_EQ(got.at(name), "<absent>") << name;
  }
  // Tenant M1's missing root was created with its parents; no coordination lock existed.
  EXPECT_TRUE(fs::is_directory(data_root / "Belvanto"));
  EXPECT_EQ(said.at("handshake.lock"), "0");
}

// The four variables set below form a complete build-test context. In it only M1 may start, at the
// isolated home, and without the coordination lock.
TEST_F(LaunchFixture, TheIsolatedContextTakesNoLockAndStartsOnlyM1) {
  prepare_coordination();
  const fs::path isolated_home = temp / "belvanto-buildtest" / "smoke-app-data";
  ScopedEnv h("BELVANTO_HOME", platform::path_to_utf8(isolated_home).c_str());
  ScopedEnv p("BELVANTO_DESKTOP_PORT", "8777");
  ScopedEnv i("BELVANTO_SINGLE_INSTANCE_ID", "Local\\Norvane.Belvanto.build-test.1");
  ScopedEnv t("BELVANTO_WINDOW_TITLE", "Belvanto Buildtest (1)");
  const auto prog = program();

  const auto other = run(prog, {"plain", "M2", "Zwei", "0", "8777"}).said;
  EXPECT_EQ(other.at("result"), "Buildtest darf nur M1 verwenden");
  // The refusal comes before the isolated home is created.
  EXPECT_FALSE(fs::exists(isolated_home));

  const auto said = run(prog, {"plain", "M1", "M1", "0", "8777"}).said;
  ASSERT_EQ(said.at("result"), "ok");
  EXPECT_EQ(said.at("handshake.lock"), "0");
  EXPECT_EQ(said.at("handshake.lock_state_inside"), "free");
  const auto got = recorded();
  EXPECT_EQ(got.at("env.BELVANTO_SMOKE_CONTEXT"), "1");
  EXPECT_EQ(got.at("env.BELVANTO_COORDINATION_REQUIRED"), "<absent>");
  EXPECT_EQ(got.at("env.BELVANTO_HOME"), *resolve_tenant_root(isolated_home));
  EXPECT_EQ(got.at("env.BELVANTO_FOLDER_PICKER_OWNER_TITLE"), "Belvanto Buildtest (1)");
}

// Runs in "stay" mode so the first child is still alive when its state is checked.
TEST_F(LaunchFixture, ASecondLaunchIsRefusedAndReleasesItsLock) {
  prepare_coordination();
  fs::create_directories(data_root / "Belvanto_M2");
  ScopedEnv stay("BELVANTO_TEST_BACKEND_MODE", "stay");
  const auto said = run(program(), {"twice", "M2", "Zwei", "1", "0"}).said;
  ASSERT_EQ(said.at("result"), "ok");
  EXPECT_EQ(said.at("second"), "Ein Mandant wurde bereits gestartet");
  EXPECT_EQ(said.at("lock_state"), "free");
  // The first child is untouched.
  EXPECT_EQ(said.at("process"), "process");
  EXPECT_EQ(said.at("job"), "stored");
  EXPECT_EQ(said.at("child_alive"), "1");
}

// One row per failure: scenario, tenant and expected error text, plus what must remain in the
// records afterwards.
struct FailureCase {
  const char* name;
  const char* scenario;
  const char* tenant;
  const char* text;         // the launch's error
  const char* process;      // what stays in the process record
  const char* job;          // what stays in the job record
  const char* child_alive;  // whether the spawned child still runs ("-" when none was spawned)
};

class LaunchFailure : public LaunchFixture, public ::testing::WithParamInterface<FailureCase> {};

// In "stay" mode a surviving child keeps running, so child_alive shows whether the launch ended
// it. Every row must also release the lock and write nothing to stderr.
TEST_P(LaunchFailure, LeavesBehindExactlyWhatItShould) {
  const FailureCase& c = GetParam();
  prepare_coordination();
  fs::create_directories(data_root / "Belvanto_M2");
  ScopedEnv stay("BELVANTO_TEST_BACKEND_MODE", "stay");
  const auto outcome = run(program(), {c.scenario, c.tenant, "Zwei", "1", "0"});
  const auto& said = outcome.said;
  EXPECT_EQ(said.at("result"), c.text);
  EXPECT_EQ(said.at("process"), c.process);
  EXPECT_EQ(said.at("job"), c.job);
  if (std::string(c.child_alive) != "-") {
    EXPECT_EQ(said.at("child_alive"), c.child_alive);
  }
  EXPECT_EQ(said.at("lock_state"), "free");
  EXPECT_EQ(outcome.err, "");
  if (std::string(c.scenario) == "random_fails") {
    // The log root was set to the home before the random source failed.
    EXPECT_TRUE(fs::exists(data_root / "Belvanto_M2" / "Logs" / "startup-timing.log"));
  }
}

// Each row's name becomes the test name.
INSTANTIATE_TEST_SUITE_P(
    Rows, LaunchFailure,
    ::testing::Values(
        FailureCase{"ProcessLockDamaged", "process_lock_damaged", "M2", "Backend-Sperre ist beschaedigt", "damaged",
                    "empty", "-"},
        FailureCase{"TenantRootUnresolvable", "plain", "M3", "Mandantenroot ist nicht erreichbar", "empty", "empty",
                    "-"},
        FailureCase{"RandomSource", "random_fails", "M2", "Windows-Zufallsquelle ist nicht verfuegbar", "empty",
                    "empty", "-"},
        FailureCase{"Spawn", "spawn_fails", "M2", "Win32 5", "empty", "empty", "-"},
        FailureCase{"Job", "job_fails", "M2", "Backend-Job konnte nicht zugeordnet werden", "empty", "empty", "0"},
        FailureCase{"JobLockDamaged", "job_lock_damaged", "M2", "Job-Sperre ist beschaedigt",
                    "stdin,stdout,process", "damaged", "-"},
        FailureCase{"Resume", "resume_fails", "M2", "Backend konnte nicht freigegeben werden", "empty", "empty", "0"},
        FailureCase{"Snapshot", "snapshot_fails", "M2", "Backend-Threadliste fehlt", "empty", "empty", "0"},
        FailureCase{"ReleaseMissing", "release_missing", "M2", "Backendfreigabe fehlt", "stdout,process", "stored",
                    "1"},
        FailureCase{"ReleaseFails", "release_fails", "M2", "Backendfreigabe fehlgeschlagen", "stdout,process",
                    "stored", "1"},
        FailureCase{"ReadinessMissing", "readiness_missing", "M2", "Backend-Readiness fehlt", "process", "stored",
                    "1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Tenant "X1" must fail the id check before anything is spawned.
TEST_F(LaunchFixture, AnInvalidTenantIdGivesTheIdCheckText) {
  // The id check's own text, whatever it reads, is passed on unchanged.
  const auto expected = tenant_root_path("X1");
  ASSERT_FALSE(expected.has_value());
  const auto said = run(program(), {"plain", "X1", "X", "1", "0"}).said;
  EXPECT_EQ(said.at("result"), expected.error().text);
}

// Run twice: once with no backend file, then with a directory in its place. Both give the same
// text with the full path.
TEST_F(LaunchFixture, ABackendThatIsMissingOrAFolderIsNamedWithItsFullPath) {
  auto prog = program(false);
  const std::string expected = "Backend fehlt: " + platform::path_to_utf8(prog.backend);
  EXPECT_EQ(run(prog, {"plain", "M2", "Zwei", "1", "0"}).said.at("result"), expected);
  fs::create_directories(prog.backend);
  const auto said = run(prog, {"plain", "M2", "Zwei", "1", "0"}).said;
  EXPECT_EQ(said.at("result"), expected);
  EXPECT_EQ(said.at("process"), "empty");
}

TEST_F(LaunchFixture, ContextAndLockFileFailuresComeFirstAndLeaveNothing) {
  {
    // BELVANTO_HOME alone, without the other three build-test variables, makes an incomplete
    // context.
    ScopedEnv h("BELVANTO_HOME", "/nowhere");
    const auto said = run(program(), {"plain", "M2", "Zwei", "1", "0"}).said;
    EXPECT_EQ(said.at("result"), "Unvollstaendiger Buildtest-Kontext");
    EXPECT_EQ(said.at("process"), "empty");
  }
  // A directory where the lock file belongs makes the lock file unreadable.
  fs::create_directories(data_root / "MultiMandant" / "coordination.lock");
  const auto said = run(program(), {"plain", "M2", "Zwei", "1", "0"}).said;
  EXPECT_EQ(said.at("result"), "Installationssperre fehlt oder ist nicht lesbar");
  EXPECT_EQ(said.at("process"), "empty");
  EXPECT_EQ(said.at("child_alive"), "0");
}

TEST_F(LaunchFixture, ALaunchWaitsWhileTheLockIsHeldExclusively) {
  prepare_coordination();
  fs::create_directories(data_root / "Belvanto_M2");
  const auto lock_path = data_root / "MultiMandant" / "coordination.lock";
  // Taken exclusively from this test process, so the launcher's own attempt has to wait.
  auto held = std::make_optional(*acquire_installation_lock(lock_path, true));
  std::vector<std::string> args{"--helper", "launch", "plain", "M2", "Zwei", "1", "0"};
  auto launcher = test::Child::start(program().tests, args);
  // While the byte is held the launch cannot get past its first step.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(launcher.output().find("result="), std::string::npos);
  EXPECT_FALSE(fs::exists(record));
  // Releasing the lock lets the waiting launch go on to a normal "ok".
  held.reset();
  ASSERT_EQ(launcher.wait_for(std::chrono::seconds(60)), 0);
  EXPECT_EQ(parse_lines(launcher.output()).at("result"), "ok");
}

// Twenty rounds make a backend that merely outlives its shell likely to show up.
TEST_F(LaunchFixture, AKilledShellTakesItsBackendAlong) {
  fs::create_directories(data_root / "Belvanto_M2");
  ScopedEnv stay("BELVANTO_TEST_BACKEND_MODE", "stay");
  const auto prog = program();
  for (int run_number = 0; run_number < 20; ++run_number) {
    auto launcher = test::Child::start(prog.tests, {"--helper", "launch", "hold", "M2", "Zwei", "1", "0"});
    ASSERT_TRUE(test::wait_until([&] { return launcher.output().find("child_pid=") != std::string::npos; },
                                 std::chrono::seconds(30)))
        << launcher.output() << launcher.errors();
    // The backend's pid as printed by the "hold" scenario.
    const auto pid = static_cast<std::uint32_t>(std::stoul(parse_lines(launcher.output()).at("child_pid")));
    ASSERT_TRUE(platform::process_alive(pid));
    launcher.kill();
    // The backend stays until it is killed: however long its end takes on a busy machine, it
    // ends only because the shell did.
    EXPECT_TRUE(test::wait_until([&] { return !platform::process_alive(pid); }, std::chrono::seconds(10)))
        << "run " << run_number;
    // Reaps the killed launcher before the next round.
    launcher.wait_for(std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace belvanto
