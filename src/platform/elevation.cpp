#include "platform/elevation.h"

#include "platform/fs.h"

namespace belvanto::platform {

namespace {

constexpr const char* kConsentRefused = "Administratorfreigabe wurde nicht erteilt";
constexpr const char* kProgramPathMissing = "Desktop-Programmpfad fehlt";
constexpr const char* kAdministratorNeeded =
    "Administratorrechte erforderlich: die Abfrage muss mit einem Administratorkonto bestaetigt werden";
constexpr const char* kStatusUnreadable = "Der Status des Administrator-Helfers kann nicht gelesen werden";
constexpr std::string_view kCoordinationPurpose = "Mandanten-Koordination";
constexpr std::uint32_t kExitNoAdministrator = 5;

}  // namespace

Status judge_elevated_run(const ElevatedRun& run, std::string_view purpose) {
  switch (run.outcome) {
    case ElevatedOutcome::not_started:
      return fail(kConsentRefused);
    case ElevatedOutcome::timed_out:
      return fail(std::string(purpose) + " hat das Zeitlimit ueberschritten");
    case ElevatedOutcome::status_unreadable:
      return fail(kStatusUnreadable);
    case ElevatedOutcome::ended:
      break;
  }
  if (run.exit_code == 0) return ok();
  if (run.exit_code == kExitNoAdministrator && purpose == kCoordinationPurpose) return fail(kAdministratorNeeded);
  return fail(std::string(purpose) + " wurde sicher abgebrochen (Helfer " + std::to_string(run.exit_code) + ")");
}

Status run_elevated(const std::string& arguments, const std::string& purpose) {
  const std::filesystem::path self = executable_path();
  if (self.empty()) return fail(kProgramPathMissing);
  return judge_elevated_run(run_elevated(self, arguments, kElevatedWaitLimit), purpose);
}

}  // namespace belvanto::platform
