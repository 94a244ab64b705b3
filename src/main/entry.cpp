#include "main/entry.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "common/fatal.h"
#include "common/switches.h"
#include "common/text.h"
#include "context/window_title.h"
#include "instance_control/startup_log.h"
#include "main/elevated_modes.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "startup/startup_sequence.h"

namespace belvanto {

namespace {

constexpr const char* kFatalInMain = "Belvanto wird nach einem schweren Fehler beendet";
constexpr int kFatalExitCode = 101;

// Written in pieces: the failure may be that memory ran out.
void write_fatal_line(const char* detail) {
  std::fputs(kFatalInMain, stderr);
  std::fputs(": ", stderr);
  std::fputs(detail, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void write_entry_stderr_line(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

int run_elevated_mode(const std::string& mode) {
  Status result;
  if (mode == kSwitchPrepareCoordination) {
    // The rights check comes before anything touches the data root.
    if (!platform::is_administrator()) {
      write_entry_stderr_line(kAdminRequired);
      return 5;
    }
    result = run_prepare_coordination_mode();
  } else if (mode == kSwitchTenantCreatePrepare) {
    result = run_tenant_create_prepare();
  } else {
    result = run_tenant_create_publish();
  }
  if (!result) {
    write_entry_stderr_line(result.error().text);
    return 2;
  }
  return 0;
}

}  // namespace

std::uint16_t desktop_port() {
  const auto value = platform::env_get("BELVANTO_DESKTOP_PORT");
  if (!value || !value->utf8) return kDefaultDesktopPort;
  const auto port = parse_unsigned_decimal(*value->utf8, 65535, true);
  if (!port || *port == 0) return kDefaultDesktopPort;
  return static_cast<std::uint16_t>(*port);
}

int run_guarded(const std::function<int()>& body) {
  try {
    return body();
  } catch (const FatalError&) {
    return kFatalExitCode;  // its text is on standard error already
  } catch (const std::exception& error) {
    write_fatal_line(error.what());
  } catch (...) {
    write_fatal_line("unbekannte Ausnahme");
  }
  return kFatalExitCode;
}

int shell_main(const std::vector<std::string>& args) {
  if (args.size() >= 2) {
    const std::string& first = args[1];
    if (first == kSwitchPrepareCoordination || first == kSwitchTenantCreatePrepare ||
        first == kSwitchTenantCreatePublish) {
      if (args.size() != 2) return 2;
      return run_elevated_mode(first);
    }
  }
  startup_trace("main:argumente-fertig trace-stand=4-focus-detail");
  const std::uint16_t port = desktop_port();
  const std::string title = window_title();
  return run_startup_sequence(args, port, title);
}

}  // namespace belvanto
