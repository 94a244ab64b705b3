#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "platform/env.h"
#include "platform/message_box.h"
#include "platform/posix/launch.h"

namespace belvanto::platform {

namespace {

constexpr unsigned kButtonMask = 0x0F;
constexpr unsigned kIconMask = 0xF0;

// The zenity dialog for the flags: a box with one OK button becomes a message of the icon's
// kind, every box with more buttons an OK/cancel question. Nothing when zenity cannot run.
std::optional<int> ask_zenity(const std::string& caption, const std::string& text, unsigned flags) {
  const bool ok_only = (flags & kButtonMask) == kMbOk;
  std::vector<std::string> args;
  if (ok_only) {
    const unsigned icon = flags & kIconMask;
    args.push_back(icon == kMbIconError ? "--error" : icon == kMbIconWarning ? "--warning" : "--info");
  } else {
    args.insert(args.end(), {"--question", "--ok-label=OK", "--cancel-label=Abbrechen"});
  }
  args.insert(args.end(), {"--no-markup", "--title=" + caption, "--text=" + text});
  LaunchOptions options;
  options.program = "zenity";
  options.arguments = std::move(args);
  options.search_path = true;
  // Standard input stays the shell's; what zenity prints goes nowhere.
  options.descriptors = {{0, 0}};
  const auto started = launch_process(options);
  if (!started) return std::nullopt;
  const pid_t pid = *started;
  int status = 0;
  pid_t waited = -1;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return std::nullopt;
  if (ok_only) return kIdOk;
  return WEXITSTATUS(status) == 0 ? kIdOk : kIdCancel;
}

}  // namespace

int show_system_message_box(const std::string& caption, const std::string& text, unsigned flags) {
  const auto display = env_get("DISPLAY");
  if (display && !display->native.empty()) {
    if (const auto answer = ask_zenity(caption, text, flags)) return *answer;
  }
  std::fprintf(stderr, "%s\n%s\n", caption.c_str(), text.c_str());
  std::fflush(stderr);
  return kIdCancel;
}

}  // namespace belvanto::platform
