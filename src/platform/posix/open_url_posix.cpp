#include <sys/wait.h>

#include "platform/open_url.h"
#include "platform/posix/launch.h"
#include "platform/thread.h"

namespace belvanto::platform {

void native_open_url(const std::string& url) {
  LaunchOptions options;
  options.program = "xdg-open";
  options.arguments = {url};
  options.search_path = true;
  options.descriptors = {{0, 0}, {1, 1}, {2, 2}};
  const auto pid = launch_process(options);
  if (!pid) return;
  // xdg-open ends quickly after handing the address on; reap it without holding the caller.
  start_process_lifetime_thread([pid = *pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  });
}

}  // namespace belvanto::platform
