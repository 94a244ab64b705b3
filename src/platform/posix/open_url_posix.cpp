#include "platform/open_url.h"
#include "platform/posix/launch.h"

namespace belvanto::platform {

void native_open_url(const std::string& url) {
  // The program that opens the address (and the user's browser or mail program it starts) is
  // the user's, not the shell's: detached, it carries no marker of the shell, outlives it on
  // every road, and holds none of the shell's descriptors, its standard streams included (a
  // reader of the shell's output would otherwise wait for the browser's end). The shell's
  // reaper collects it when it ends.
  LaunchOptions options;
  options.program = "xdg-open";
  options.arguments = {url};
  options.search_path = true;
  options.tie = ChildTie::detached;
  static_cast<void>(launch_process(options));
}

}  // namespace belvanto::platform
