#pragma once
// The browser engine's process, owned by the shell: started with the DevTools pipe on its
// descriptors 3 (commands in) and 4 (answers and events out), killed together with the shell
// (a kill-on-close job on Windows; its own process group and the parent-death signal on Linux).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace belvanto::platform {

class BrowserProcess {
 public:
  // Changes to the shell's own environment: a value sets the variable, none removes it.
  using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

  // Starts exe with args and the shell's environment with the changes; its standard streams go
  // nowhere.
  static Result<std::unique_ptr<BrowserProcess>> start(const std::filesystem::path& exe,
                                                          const std::vector<std::string>& args,
                                                          const EnvironmentChanges& environment_changes = {});
  ~BrowserProcess();
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  // Writes every byte to the command pipe. Safe against one concurrent reader.
  Status write_all(std::string_view bytes);
  // Reads what the event pipe holds (blocking); 0 when the browser closed it.
  Result<std::size_t> read_some(char* buffer, std::size_t size);
  // What else goes once the browser has ended: its helpers in its own group (or job) always;
  // with `adopted`, also every process of a browser or a backend that left its group and lost
  // its parent (on Linux handed to the shell's process-tree guard), the browser's crash handler
  // among them, but a backend's helper too. So that is done only when the shell ends.
  enum class Leftovers { own, adopted };
  // True when the process ended within the timeout.
  bool wait_exit(std::chrono::milliseconds timeout, Leftovers leftovers = Leftovers::adopted);
  // Kills the browser and everything it started.
  void kill();
  unsigned long pid() const;

 private:
  struct Impl;
  explicit BrowserProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The browser to start: BELVANTO_BROWSER when set, else the platform's usual names on the
// PATH (Chromium on Linux, Microsoft Edge on Windows, also at its install locations).
std::optional<std::filesystem::path> find_browser_executable();

// Whether windows can be shown (Linux: an X11 or Wayland display is named).
bool display_available();

// Whether the shell runs with administrator rights (root needs the browser's --no-sandbox).
bool running_as_root();

}  // namespace belvanto::platform
