#include "os.h"

#include <cerrno>
#include <cstdio>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

namespace belvanto::double_backend {

std::uint32_t own_pid() {
#ifdef _WIN32
  return static_cast<std::uint32_t>(GetCurrentProcessId());
#else
  return static_cast<std::uint32_t>(getpid());
#endif
}

void prepare_stdio() {
#ifdef _WIN32
  // Binary mode keeps the release byte and the ready line's line ends untranslated, so "\n" is not
  // sent as CR LF.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#else
  // With SIGPIPE ignored, a write to a closed pipe fails with an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

std::string read_all_stdin() {
  std::string data;
  char buffer[256];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
    data.append(buffer, n);
    // A short read means end of input or an error; a full buffer of 256 bytes always asks again.
    if (n < sizeof buffer) break;
  }
  return data;
}

void write_stdout(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

bool start_session_helper(const std::string& pid_file) {
#ifdef _WIN32
  (void)pid_file;
  return false;
#else
  const std::string staged = pid_file + ".staged";
  const pid_t middle = ::fork();
  if (middle < 0) return false;
  if (middle == 0) {
    ::setsid();
    const pid_t helper = ::fork();
    // The middle process exits at once (1 when the fork failed), so the helper is orphaned in the
    // new session.
    if (helper != 0) ::_exit(helper < 0 ? 1 : 0);
    // The helper: its pid appears in the file in one step, then it waits to be killed.
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) ::_exit(1);
    char text[24];
    const int n = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(::getpid()));
    (void)!::write(fd, text, static_cast<std::size_t>(n));
    ::close(fd);
    if (::rename(staged.c_str(), pid_file.c_str()) != 0) ::_exit(1);
    // It keeps none of the backend's pipes to the shell.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    // Every signal that can be ignored is; SIGKILL cannot be, so only it ends the helper.
    for (int sig = 1; sig < NSIG; ++sig) std::signal(sig, SIG_IGN);
    for (;;) ::pause();
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // True only when the middle process exited 0, that is when its fork succeeded; the pid file may
  // still be on its way.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#endif
}

#ifndef _WIN32
namespace {

// In a forked process: tells its pid through `report` and sleeps as a program of its own, with
// an environment of its own.
[[noreturn]] void become_helper(int report, char* const* envp) {
  // The pid goes through the pipe before exec, while the descriptor is still open; close_range
  // below closes it.
  const pid_t self = ::getpid();
  (void)!::write(report, &self, sizeof self);
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  ::close_range(3, ~0U, 0);
  char name[] = "sleep";
  char seconds[] = "3600";
  char* const argv[] = {name, seconds, nullptr};
  ::execve("/bin/sleep", argv, envp);
  ::_exit(1);
}

}  // namespace
#endif

bool start_helpers(const std::string& pid_file) {
#ifdef _WIN32
  (void)pid_file;
  return false;
#else
  // The order here is the order of the lines in the pid file.
  const char* const ways[] = {"own-environment", "double-fork", "new-session", "new-group"};
  std::string listing;
  for (const char* way : ways) {
    const std::string variable = std::string("BELVANTO_HELPER=") + way;
    // The helper's whole environment is these two entries; BELVANTO_HELPER names its way.
    char* const envp[] = {const_cast<char*>(variable.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return false;
    const std::string_view name(way);
    // For these two ways the first child forks the helper and exits, so the helper is orphaned.
    const bool orphaned = name == "double-fork" || name == "new-session";
    const pid_t first = ::fork();
    if (first < 0) return false;
    if (first == 0) {
      if (name == "new-group") ::setpgid(0, 0);
      if (name == "new-session") ::setsid();
      // For "own-environment" and "new-group" the first child itself becomes the helper and stays
      // the backend's child.
      if (!orphaned) become_helper(report[1], envp);
      // The helper's parent ends at once: it is handed to whoever reaps the orphans below.
      const pid_t helper = ::fork();
      if (helper == 0) become_helper(report[1], envp);
      ::_exit(helper < 0 ? 1 : 0);
    }
    ::close(report[1]);
    pid_t helper = 0;
    // The parent has closed its write end, so a child that dies before reporting gives end of file
    // rather than a hang.
    const bool told = ::read(report[0], &helper, sizeof helper) == static_cast<ssize_t>(sizeof helper);
    ::close(report[0]);
    // Only the exited intermediate child is reaped; the other helpers keep running as children.
    if (orphaned) {
      int status = 0;
      while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (!told) return false;
    listing += std::string(way) + " " + std::to_string(helper) + "\n";
  }
  // The list appears in one step.
  const std::string staged = pid_file + ".staged";
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, listing.data(), listing.size()) == static_cast<ssize_t>(listing.size());
  ::close(fd);
  return written && ::rename(staged.c_str(), pid_file.c_str()) == 0;
#endif
}

}  // namespace belvanto::double_backend
