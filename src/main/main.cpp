// Process entry of the shell.
#include <string>
#include <vector>

#include "main/entry.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/wide.h"

int wmain(int argc, wchar_t** argv) {
  return belvanto::run_guarded([&] {
    std::vector<std::string> args;
    // Arguments that are not valid Unicode keep their text with U+FFFD in place of the broken
    // parts; no switch can match them by accident.
    for (int i = 0; i < argc; ++i) args.push_back(belvanto::platform::narrow(argv[i]));
    return belvanto::shell_main(args);
  });
}
#else
#include "platform/posix/process_tree.h"

int main(int argc, char** argv) {
  return belvanto::run_guarded([&] {
    belvanto::platform::process_tree::reap_unwaited_children();
    std::vector<std::string> args(argv, argv + argc);
    return belvanto::shell_main(args);
  });
}
#endif
