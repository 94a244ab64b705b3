#pragma once
// What the main-road tests share: the stand-in backend's request log read back, the processes
// of one test found through its temporary folder, the close button, the isolated launch
// context as a fixture, and the selection of a tenant in the selector.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "instance_control/startup_log.h"
#include "platform/fs.h"
#include "shell_process.h"
#include "support/unique_name.h"
#include "tenant_data_fixture.h"

namespace belvanto::test {

// The whole lines of a log another process writes as it goes: a line still being written (no
// line end yet) is left for the next look.
inline std::vector<nlohmann::json> json_lines(const std::filesystem::path& file) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (in.eof()) break;
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

// The requests of the backend's log (its start lines left out).
inline std::vector<nlohmann::json> requests(const std::filesystem::path& log) {
  std::vector<nlohmann::json> out;
  for (auto& line : json_lines(log)) {
    if (line.contains("method")) out.push_back(std::move(line));
  }
  return out;
}

inline std::vector<std::string> header_values(const nlohmann::json& request, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& header : request["headers"]) {
    std::string key = header[0].get<std::string>();
    std::string wanted = name;
    std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    std::transform(wanted.begin(), wanted.end(), wanted.begin(), ::tolower);
    if (key == wanted) values.push_back(header[1].get<std::string>());
  }
  return values;
}

inline bool has_request(const std::filesystem::path& log, const std::string& method, const std::string& path) {
  const auto all = requests(log);
  return std::any_of(all.begin(), all.end(),
                     [&](const nlohmann::json& r) { return r["method"] == method && r["path"] == path; });
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// For a failure: every log file under root, each named and its last 8 KiB shown; the
// browser's profiles (its own binary .log files) left out.
inline std::string logs_under(const std::filesystem::path& root) {
  std::string out;
  if (!std::filesystem::is_directory(root)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const auto& entry = *it;
    if (entry.is_directory() && entry.path().filename() == "userdata") it.disable_recursion_pending();
    if (entry.path().extension() != ".log" || !entry.is_regular_file()) continue;
    const std::string text = read_file(entry.path());
    out += "\n" + entry.path().string() + ":\n" + (text.size() > 8192 ? "…" + text.substr(text.size() - 8192) : text);
  }
  return out;
}

// The process's children, from the lists of all its threads (an orphan is handed to any of
// them).
inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code error;
  const std::filesystem::path tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (std::filesystem::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
    std::istringstream list(read_file(it->path() / "children"));
    for (pid_t child = 0; list >> child;) out.push_back(child);
  }
  return out;
}

// Asks the shell to close the window as its close button does.
inline bool request_close(ShellEnvironment& shell, const std::string& label) {
  using namespace std::chrono_literals;
  static int next = 1;
  const std::string name = "close" + std::to_string(next++);
  const std::filesystem::path staged = shell.temp() / (name + ".staged");
  write_file(staged, "");
  std::filesystem::rename(staged, shell.temp() / "scripts" / (name + "." + label + ".close"));
  const std::filesystem::path answer = shell.temp() / "scripts" / (name + ".json");
  if (!wait_until([&] { return std::filesystem::exists(answer); }, 20s)) return false;
  const nlohmann::json reply = nlohmann::json::parse(read_file(answer));
  std::filesystem::remove(answer);
  return reply.value("ok", false);
}

// The isolated launch context: the four variables, M1 on the given port.
class IsolatedRoad : public testing::Test {
 protected:
  void SetUp() override {
    home = shell.temp() / "belvanto-buildtest" / "smoke-app-data";
    port = reserved_port();
    shell.set("BELVANTO_HOME", platform::path_to_utf8(home).c_str());
    shell.set("BELVANTO_DESKTOP_PORT", std::to_string(port).c_str());
    shell.set("BELVANTO_SINGLE_INSTANCE_ID", ("Local\\Norvane.Belvanto.build-test." + unique_digits()).c_str());
    shell.set("BELVANTO_WINDOW_TITLE", "Belvanto Buildtest (x)");
    shell.set("BELVANTO_DOUBLE_REQUEST_LOG", request_log().c_str());
    shell.set("BELVANTO_TEST_MESSAGE_BOX_LOG", box_log().c_str());
    // Links handed to the default browser are written down instead of opened.
    shell.set("BELVANTO_TEST_OPEN_URL_LOG", opened_url_log().c_str());
    shell.set("BELVANTO_DOUBLE_MODE", nullptr);
    shell.set("BELVANTO_DOUBLE_BACKUP_STATUS", nullptr);
    shell.set("BELVANTO_TEST_MESSAGE_BOX_ANSWER", nullptr);
    shell.set("BELVANTO_TEST_OPEN_FILES", nullptr);
  }

  void TearDown() override {
    using namespace std::chrono_literals;
    // Whatever the test left running is ended with the shell; nothing of it may outlive it.
    EXPECT_TRUE(wait_until([&] { return processes_naming(shell.temp()).empty(); }, 15s))
        << joined(processes_naming(shell.temp()));
  }

  std::filesystem::path request_log() const { return shell.temp() / "requests.log"; }
  std::filesystem::path box_log() const { return shell.temp() / "boxes.log"; }
  std::filesystem::path opened_url_log() const { return shell.temp() / "opened-urls.log"; }
  // The addresses handed to the desktop so far, in turn.
  std::vector<std::string> opened_urls() const {
    std::vector<std::string> lines;
    std::ifstream in(opened_url_log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::filesystem::path result_file() const { return home / "instance-result.json"; }
  // The transport's failure log in the tenant's home (its first failure only).
  std::string transport_log() const { return read_file(home / "Logs" / kStartFailureLogName); }
  std::string origin() const { return "https://m1.belvanto-shell.invalid"; }

  // Starts the shell and waits for the first tenant page and the result of the isolated run.
  Child start_to_result() {
    using namespace std::chrono_literals;
    Child child = shell.start();
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(result_file()); }, 40s))
        << child.errors() << ended_early(child);
    return child;
  }

  // For a failure: whether the shell still runs, and if not its exit code; its start-up logs;
  // while it runs, where it stands: its window events and the processes of the test.
  std::string ended_early(Child& child) const {
    using namespace std::chrono_literals;
    const auto code = child.wait_for(0ms);
    std::string note;
    if (code) {
      note = "(the shell ended with code " + std::to_string(*code) + ")";
    } else {
      note = "(the shell still runs)\nits window events:\n" + joined(shell.events()) + "the processes of the test:\n" +
             joined(processes_naming(shell.temp()));
    }
    return note + logs_under(home);
  }

  ShellEnvironment shell;
  std::filesystem::path home;
  std::uint16_t port = 0;
};

inline void write_two_tenant_registry(const ShellEnvironment& shell) {
  const std::filesystem::path registry = shell.data_root() / "MultiMandant" / "mandanten.v1.json";
  std::filesystem::create_directories(registry.parent_path());
  write_file(registry, registry_json({Tenant{"M1", "Kanzlei Nord", "#005EA8", std::nullopt},
                                      Tenant{"M2", "Kanzlei Süd", "#AA3300", std::nullopt}}));
  std::filesystem::create_directories(shell.data_root() / "Belvanto");
  std::filesystem::create_directories(shell.data_root() / "Belvanto_M2");
}

// Multi-tenant operation instead of the isolated run: the four variables gone, two tenants in
// the registry, the selector first.
inline void leave_isolated_context(ShellEnvironment& shell) {
  for (const char* name : {"BELVANTO_HOME", "BELVANTO_DESKTOP_PORT", "BELVANTO_SINGLE_INSTANCE_ID",
                           "BELVANTO_WINDOW_TITLE"}) {
    shell.set(name, nullptr);
  }
  write_two_tenant_registry(shell);
}

// Chooses the tenant in the selector's page and waits for its first page in "main"; a failure
// names the step that did not come and the time it was given, and shows the shell's stacks.
inline testing::AssertionResult select_through_selector(ShellEnvironment& shell, const std::string& id) {
  using namespace std::chrono_literals;
  if (const auto listed = shell.eval_until("selector", "document.querySelectorAll('#tenants .tenant-row').length > 0");
      !listed) {
    report_shell_stacks("the selector listed no tenant");
    return testing::AssertionFailure() << "the selector listed no tenant: " << listed.describe();
  }
  // The page's answer may be lost with the selector window: the road is checked by its effects.
  std::string answer;
  try {
    answer = shell.eval("selector", "belvanto.invoke('select_tenant', {id: " + nlohmann::json(id).dump() + "}).then(v => v === null)", 30s).dump();
  } catch (const std::runtime_error& e) {
    answer = e.what();
  }
  std::string host = id;
  std::transform(host.begin(), host.end(), host.begin(), ::tolower);
  const auto loaded = shell.eval_until("main", "location.origin === 'https://" + host + ".belvanto-shell.invalid' && "
                                               "document.readyState === 'complete'", 40s);
  if (!loaded) {
    report_shell_stacks("the tenant's first page did not load in main");
    return testing::AssertionFailure() << "the tenant's first page did not load in main: " << loaded.describe()
                                       << "\nthe selector's answer: " << answer << "\nthe shell's window events:\n" << joined(shell.events())
                                       << "the processes of the test:\n" << joined(processes_naming(shell.temp()))
                                       << logs_under(shell.temp());
  }
  return testing::AssertionSuccess();
}

struct CrashCase {
  const char* name;
  Crash crash;
};

inline void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

// A tenant chosen in the selector (M1 of two): its window "main" carries the new-window and
// download handlers of a chosen tenant, and its save-as dialogs are written down.
class ChosenTenant : public IsolatedRoad {
 protected:
  void SetUp() override {
    IsolatedRoad::SetUp();
    leave_isolated_context(shell);
    shell.set("HOME", (shell.temp() / "heim").c_str());
    shell.set("BELVANTO_TEST_SAVE_DIALOG_LOG", dialog_log().c_str());
  }

  Child start_tenant() {
    Child child = shell.start();
    EXPECT_TRUE(select_through_selector(shell, "M1")) << child.errors();
    return child;
  }

  // Opens the tenant's page at path in "main" and waits until it has loaded.
  void open(const std::string& path) {
    shell.eval("main", "location.href = " + nlohmann::json(path).dump());
    EXPECT_TRUE(shell.eval_until("main", "location.href === " + nlohmann::json(origin() + path).dump() +
                                             " && document.readyState === 'complete'"));
  }

  std::filesystem::path dialog_log() const { return shell.temp() / "save-dialogs.log"; }
  std::filesystem::path hinted() const { return shell.temp() / "Ablage"; }
};

}  // namespace belvanto::test
