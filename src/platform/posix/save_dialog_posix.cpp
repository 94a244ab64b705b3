/*
 * Shows file save and open dialogs by running zenity as a child and reading the chosen path from
 * its standard output. run_zenity reads the pipe to end of file, then waits for the child and
 * keeps the text only when it exits with 0. Both dialogs give nullopt when there is no display,
 * zenity cannot start, or nothing was chosen.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/browser_process.h"
#include "platform/posix/launch.h"
#include "platform/save_dialog.h"

namespace belvanto::platform {

namespace {

// Runs zenity with args and returns its standard output when it ends with 0 (OK pressed).
std::optional<std::string> run_zenity(const std::vector<std::string>& args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  LaunchOptions options;
  options.program = "zenity";
  options.arguments = args;
  options.search_path = true;
  options.descriptors = {{0, 0}, {1, out[1]}, {2, 2}};
  const auto started = launch_process(options);
  // The parent's copy of the write end must go, or read would never see end of file after zenity
  // exits.
  close(out[1]);
  if (!started) {
    close(out[0]);
    std::fprintf(stderr, "Dateidialog nicht verfuegbar (zenity fehlt): abgebrochen\n");
    return std::nullopt;
  }
  const pid_t pid = *started;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(out[0], buffer, sizeof(buffer));
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A cancelled dialog exits nonzero and gives nullopt; trailing newlines are trimmed, so
  // "/tmp/a.txt\n" comes back as "/tmp/a.txt".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

std::optional<std::string> native_save_dialog(const SaveDialogRequest& request) {
  if (!display_available()) {
    std::fprintf(stderr, "%s: %s (keine Anzeige: abgebrochen)\n", request.title.c_str(), request.file_name.c_str());
    return std::nullopt;
  }
  std::vector<std::string> args{"--file-selection", "--save", "--confirm-overwrite", "--title=" + request.title};
  std::string proposed = request.file_name;
  // A relative name goes into the initial folder: folder "/home/x" and name "a.txt" give
  // "--filename=/home/x/a.txt".
  if (request.initial_folder && !proposed.starts_with('/')) proposed = *request.initial_folder + "/" + request.file_name;
  args.push_back("--filename=" + proposed);
  // "*.*" means every file on Windows; here a name needs no dot.
  for (const auto& filter : request.filters) {
    args.push_back("--file-filter=" + filter.name + " | " + (filter.pattern == "*.*" ? std::string("*") : filter.pattern));
  }
  auto chosen = run_zenity(args);
  if (!chosen || chosen->empty()) return std::nullopt;
  return chosen;
}

std::optional<std::vector<std::string>> native_open_dialog(const OpenDialogRequest& request) {
  if (!display_available()) {
    std::fprintf(stderr, "Datei oeffnen (keine Anzeige: abgebrochen)\n");
    return std::nullopt;
  }
  // The newline separator lets the output be split line by line below.
  std::vector<std::string> args{"--file-selection", "--separator=\n"};
  if (request.multiple) args.push_back("--multiple");
  auto chosen = run_zenity(args);
  if (!chosen || chosen->empty()) return std::nullopt;
  std::vector<std::string> files;
  std::size_t start = 0;
  for (;;) {
    const auto end = chosen->find('\n', start);
    // Empty pieces are skipped, so "a\nb\n" gives the two files "a" and "b".
    std::string file = chosen->substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!file.empty()) files.push_back(std::move(file));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return files;
}

}  // namespace belvanto::platform
