// A tenant creation ended abruptly right after each of its file-system steps,
// in the elevated copy of the built shell or in the first copy (a helper
// process running the creation command), then run again: every state left
// behind is one the journal describes, and the next run completes the creation
// or refuses it with a text that says what to do, and loses no file.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "platform/child_run.h"
#include "platform/elevation.h"
#include "support/child.h"
#include "support/helpers.h"
#include "tenant_creation/crash_steps.h"
#include "tenant_data_fixture.h"
#include "tenant_management/creation_commands.h"

namespace fs = std::filesystem;

namespace belvanto {
namespace {

// The elevated copy run as the shell runs it, its own text passed on to this
// helper's standard error, where a run that went wrong shows why.
Status run_crash_shell_mode(const std::string& arguments, const std::string& purpose) {
  test::Child copy = test::Child::start(test::shell_executable(), {arguments});
  const auto code = copy.wait_for(std::chrono::seconds(60));
  if (!code) {
    copy.kill();
    copy.wait_for(std::chrono::seconds(5));
  }
  if (const auto text = copy.errors(); !text.empty()) std::fprintf(stderr, "%s: %s", arguments.c_str(), text.c_str());
  const platform::ElevatedRun run{code ? platform::ElevatedOutcome::ended : platform::ElevatedOutcome::timed_out,
                                  code ? static_cast<std::uint32_t>(*code) : 0u};
  return platform::judge_elevated_run(run, purpose);
}

// One creation as the selector's command runs it: "ok <id>" or the error text
// on standard output.
BELVANTO_TEST_HELPER(create_tenant_once) {
  StartupSelection selection{StartupDecision{}};
  if (!refresh_startup_selection(selection)) {
    std::fputs("selection not refreshed", stdout);
    return 3;
  }
  const auto created = create_tenant(selection, run_crash_shell_mode);
  std::fputs(created ? ("ok " + *created).c_str() : created.error().text.c_str(), stdout);
  std::fflush(stdout);
  return created ? 0 : 1;
}

// The helper run to its end (a creation's runs finish well within the limit).
test::RunResult create_once() {
  test::Child child = test::Child::helper("create_tenant_once");
  test::RunResult result;
  const auto code = child.wait_for(std::chrono::seconds(180));
  if (!code) {
    child.kill();
    child.wait_for(std::chrono::seconds(5));
    result.timed_out = true;
  } else {
    result.exit_code = *code;
  }
  result.out = child.output();
  result.err = child.errors();
  return result;
}

std::optional<std::string> read_text(const fs::path& path) {
  if (!fs::is_regular_file(path)) return std::nullopt;
  return test::read_file(path);
}

// Every regular file under the data root with its bytes, the lock files and
// temporary files of the coordination folder left out (they are rewritten by
// design).
std::map<std::string, std::string> data_files(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const auto relative = fs::relative(entry.path(), root).generic_string();
    if (relative.starts_with("MultiMandant/")) continue;
    files[relative] = test::read_file(entry.path());
  }
  return files;
}

// The state on disk as the journal and the registry describe it; empty when it
// matches.
std::string inconsistency(const test::TenantDataRoot& data) {
  std::vector<std::string> listed;
  if (const auto text = read_text(data.registry_path())) {
    const auto registry = nlohmann::json::parse(*text, nullptr, false);
    if (registry.is_discarded()) return "registry unreadable";
    for (const auto& tenant : registry["tenants"]) listed.push_back(tenant["id"].get<std::string>());
    if (listed != std::vector<std::string>{"M1"} && listed != std::vector<std::string>{"M1", "M2"}) {
      return "registry lists " + registry.dump();
    }
  }
  const bool m2_listed = listed.size() == 2;
  const auto home = data.tenant_folder("M2");
  const bool root = fs::is_directory(home);
  const bool initialised =
      fs::is_regular_file(home / "DB" / "belvanto.db") && fs::is_regular_file(home / "Security" / "database-key.dpapi");
  if (!fs::is_directory(data.tenant_folder("M1"))) return "tenant M1 folder lost";
  const auto journal_text = read_text(data.journal_path());
  if (!journal_text) {
    if (m2_listed && !initialised) return "M2 listed without its data";
    if (!m2_listed && root) return "M2 folder without journal or listing";
    return "";
  }
  const auto journal = nlohmann::json::parse(*journal_text, nullptr, false);
  if (journal.is_discarded() || journal.value("id", "") != "M2") return "journal unreadable: " + *journal_text;
  const std::string phase = journal.value("phase", "");
  const std::string operation = journal.value("operation_id", "");
  if (root) {
    const auto marker = read_text(home / ".tenant-create.v1.json");
    if (!marker || nlohmann::json::parse(*marker, nullptr, false).value("operation_id", "") != operation) {
      return "M2 folder without the operation's marker";
    }
  }
  if (phase == "reserved") return m2_listed ? "listed while reserved" : "";
  if (!root) return "phase " + phase + " without the M2 folder";
  if (phase == "root_created") return m2_listed ? "listed while root_created" : "";
  if (!initialised) return "phase " + phase + " without the initialised data";
  if (phase == "ready" && !m2_listed) return "ready but not listed";
  return "";
}

bool names_what_to_do(const std::string& text) {
  for (const char* hint : {"erneut", "neu starten", "wiederhergestellt", "spaeter"}) {
    if (text.find(hint) != std::string::npos) return true;
  }
  return false;
}

struct Outcome {
  std::string crash_answer;
  std::string kind;  // resumed, refused, broken, not reached
  std::string detail;
};

// A creation ended right after one step, then run again.
Outcome crash_and_resume(std::string_view name) {
  Outcome outcome;
  test::TenantDataRoot data;
  test::ScopedEnv double_mode{"BELVANTO_DOUBLE_MODE", nullptr};
  data.make_tenant_folder("M1");
  test::write_file(data.tenant_folder("M1") / "DB" / "belvanto.db", "M1-DATA");

  {
    test::ScopedEnv armed{kCrashAfterVariable, std::string(name).c_str()};
    const auto crashed = create_once();
    outcome.crash_answer = crashed.exit_code == kCrashExitCode ? "first copy ended" : crashed.out;
    const bool reached = crashed.exit_code == kCrashExitCode ||
                         crashed.out.find("(Helfer " + std::to_string(kCrashExitCode) + ")") != std::string::npos;
    if (!reached) {
      const std::string end = crashed.timed_out ? "timed out" : "exit code " + std::to_string(crashed.exit_code);
      return {outcome.crash_answer, "not reached", end + "\n" + crashed.out + crashed.err};
    }
  }
  if (const auto wrong = inconsistency(data); !wrong.empty()) {
    return {outcome.crash_answer, "broken", "after the crash: " + wrong};
  }
  const auto before = data_files(data.root());

  // Up to two further runs: the first completes, or refuses with what to do
  // and the second (what the user then does) completes. A crash after the
  // last step leaves nothing to do: the next run would create M3.
  bool completed = fs::exists(data.tenant_folder("M2")) && !fs::exists(data.journal_path()) &&
                   test::read_file(data.registry_path()).find("\"M2\"") != std::string::npos;
  if (completed) outcome.kind = "resumed";
  std::string last;
  for (int run = 0; run < 2 && !completed; ++run) {
    const auto rerun = create_once();
    if (rerun.exit_code == 0 && rerun.out == "ok M2") {
      completed = true;
      outcome.kind = run == 0 ? "resumed" : "refused";
      break;
    }
    last = "exit " + std::to_string(rerun.exit_code) + (rerun.timed_out ? " (timed out)" : "") + ": " + rerun.out +
           rerun.err;
    if (!names_what_to_do(rerun.out) || !inconsistency(data).empty()) break;
    outcome.detail = rerun.out;
  }
  if (!completed) return {outcome.crash_answer, "broken", "rerun: " + last + " " + inconsistency(data)};

  // The end state of a completed creation, and every file seen after the
  // crash still there.
  std::string wrong = inconsistency(data);
  const auto registry = nlohmann::json::parse(test::read_file(data.registry_path()));
  if (registry["revision"] != 2 || registry["tenants"].size() != 2) wrong += " registry " + registry.dump();
  if (fs::exists(data.journal_path())) wrong += " journal left";
  for (const auto& entry : fs::directory_iterator(data.root())) {
    if (entry.path().filename().string().starts_with(".")) wrong += " left " + entry.path().filename().string();
  }
  for (const auto& entry : fs::directory_iterator(data.coordination())) {
    if (entry.path().filename().string().ends_with(".tmp")) wrong += " left " + entry.path().filename().string();
  }
  const auto after = data_files(data.root());
  for (const auto& [path, bytes] : before) {
    // The staging folder's marker moves with the folder's rename.
    const auto moved = path.starts_with(".Belvanto_M2.") ? "Belvanto_M2/" + path.substr(path.find('/') + 1) : path;
    const auto found = after.find(moved);
    if (found == after.end() || found->second != bytes) wrong += " lost " + path;
  }
  if (!wrong.empty()) return {outcome.crash_answer, "broken", wrong};
  return outcome;
}

// One case per crash point, so that the points run side by side.
class CreationCrash : public ::testing::TestWithParam<CrashStepName> {
 protected:
  void SetUp() override {
    if (!platform::is_administrator()) GTEST_SKIP() << "the elevated steps need administrator rights";
  }
};

TEST_P(CreationCrash, ResumesOrIsRefusedCleanly) {
  const auto name = GetParam().name;
  const Outcome outcome = crash_and_resume(name);
  const std::string row = std::string(name) + " | " + outcome.kind + (outcome.detail.empty() ? "" : ": " + outcome.detail) +
                          "\n    (" + outcome.crash_answer + ")\n";
  std::printf("crash point | outcome\n%s", row.c_str());
  EXPECT_TRUE(outcome.kind == "resumed" || outcome.kind == "refused") << row;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, CreationCrash, ::testing::ValuesIn(kCrashSteps),
                         [](const ::testing::TestParamInfo<CrashStepName>& info) {
                           std::string name(info.param.name);
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace belvanto
