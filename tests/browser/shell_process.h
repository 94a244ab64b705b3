#pragma once
// The built shell as a process in a real headless browser, with a data root, a user folder and
// a session folder of its own, driven through the engine's test hooks: scripts run in a
// window's page, the window's settings, and the window event log.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ports.h"
#include "support/child.h"
#include "support/fixtures.h"
#include "support/shell_stacks.h"
#include "support/wait.h"

namespace belvanto::test {

class ShellEnvironment {
 public:
  ShellEnvironment();
  ~ShellEnvironment();

  const std::filesystem::path& temp() const { return dir_.path(); }
  std::filesystem::path program_data() const { return dir_ / "programdata"; }
  std::filesystem::path data_root() const { return program_data() / "Norvane"; }

  // Sets a further variable for the shells started from now on (null unsets it).
  void set(const std::string& name, const char* value);

  Child start(const std::vector<std::string>& args = {});

  // Runs script in the main frame of the window `label` of the running shell (a promise is
  // awaited) and returns its result; throws with the page's error text on failure.
  nlohmann::json eval(const std::string& label, const std::string& script,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // As eval and eval_until, but the page is not touched: it gets no user activation from them.
  nlohmann::json inspect(const std::string& label, const std::string& script,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
  Waited inspect_until(const std::string& label, const std::string& script,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30),
                       std::source_location where = std::source_location::current());
  // The browser closes the window's page as its own close does: the page's leave question is
  // put under the browser's rules (only a page the user has touched asks it). False when the
  // shell had no such window.
  bool close_page(const std::string& label);
  // The browser takes the window's page away without asking.
  bool drop_page(const std::string& label);
  // The window's {"label","title"}, or nothing when the shell has no such window.
  std::optional<nlohmann::json> window(const std::string& label);
  // Polls the script until it gives true; false when the time ran out (in a check, the time
  // used, the limit and the caller's place are named).
  Waited eval_until(const std::string& label, const std::string& script,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30),
                    std::source_location where = std::source_location::current());

  // The lines of the window event log ("show selector", "focus selector", ...).
  std::vector<std::string> events() const;

 private:
  // A shell that does not answer in time shows its stacks, unless the caller polls (`polled`)
  // and asks again.
  nlohmann::json request(const std::string& file_name, const std::string& body, std::chrono::milliseconds timeout,
                         bool polled = false);
  nlohmann::json run_script(const std::string& kind, const std::string& label, const std::string& script,
                            std::chrono::milliseconds timeout, bool polled = false);
  Waited poll(const std::string& kind, const std::string& label, const std::string& script,
              std::chrono::milliseconds timeout, std::source_location where);

  TempDir dir_;
  // A shell of this folder shows its stacks when the test gives up on it.
  ShellFolderNote note_{dir_.path()};
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  int next_request_ = 1;
};

// Processes other than this one whose environment or command line names the folder: the
// shell, its backend and its browser all carry the test's temporary folder. Each as its pid,
// a blank, the file name of its program and the start of its arguments.
std::vector<std::string> processes_naming(const std::filesystem::path& folder);

// What ends under a window: its page's renderer (as an out-of-memory kill does), or its whole
// browser.
enum class Crash { renderer, browser };

// The processes of the kind among those naming the folder: each browser's own process, or the
// renderers. kill_browser_processes kills them with SIGKILL; false when there was none.
std::vector<pid_t> browser_processes(const std::filesystem::path& folder, Crash kind);
bool kill_browser_processes(const std::filesystem::path& folder, Crash kind);

// A running shell process of the test (found through its folder), with its arguments. A
// shell's guard is a copy of it and its child: it is no shell of its own and is left out.
struct ShellProcess {
  pid_t pid = 0;
  std::vector<std::string> args;
};
std::vector<ShellProcess> shell_processes(const std::filesystem::path& folder);

}  // namespace belvanto::test
