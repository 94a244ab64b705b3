// Interim elevated run for builds where the shell already has administrator rights: the copy
// is started directly and judged by its exit code. The consent-prompt road replaces this file.
#include "platform/child_run.h"
#include "platform/elevation.h"
#include "platform/fs.h"

namespace belvanto::platform {

Status judge_elevated_run(const ElevatedRun& run, std::string_view purpose) {
  switch (run.outcome) {
    case ElevatedOutcome::not_started: return fail("Administratorfreigabe wurde nicht erteilt");
    case ElevatedOutcome::timed_out: return fail(std::string(purpose) + " hat das Zeitlimit ueberschritten");
    case ElevatedOutcome::status_unreadable:
      return fail("Status des Administrator-Helfers ist nicht lesbar");
    case ElevatedOutcome::ended: break;
  }
  if (run.exit_code == 0) return ok();
  if (run.exit_code == 5 && purpose == "Mandanten-Koordination") {
    return fail("Administratorrechte erforderlich: die Abfrage muss mit einem Administratorkonto bestaetigt werden");
  }
  return fail(std::string(purpose) + " wurde sicher abgebrochen (Helfer " + std::to_string(run.exit_code) + ")");
}

ElevatedRun run_elevated(const std::filesystem::path& program, const std::string& arguments,
                         std::chrono::milliseconds timeout) {
  if (!is_administrator()) return {};
  const auto end = run_child_and_wait(ChildRunRequest{program, {arguments}, {}}, timeout);
  if (!end) return {};
  if (end->timed_out) return {ElevatedOutcome::timed_out, 0};
  return {ElevatedOutcome::ended, end->exit_code};
}

Status run_elevated(const std::string& arguments, const std::string& purpose) {
  const auto program = executable_path();
  if (program.empty()) return fail("Desktop-Programmpfad fehlt");
  return judge_elevated_run(run_elevated(program, arguments, kElevatedWaitLimit), purpose);
}

}  // namespace belvanto::platform
