#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "platform/open_url.h"
#include "platform/thread.h"

extern char** environ;

namespace belvanto::platform {

void native_open_url(const std::string& url) {
  std::string program = "xdg-open";
  std::string address = url;
  char* argv[] = {program.data(), address.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return;
  // xdg-open ends quickly after handing the address on; reap it without holding the caller.
  start_process_lifetime_thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  });
}

}  // namespace belvanto::platform
