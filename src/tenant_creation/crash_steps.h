#pragma once
// The file-system steps of a tenant creation, in the order a fresh creation
// takes them, as the points where a test build can end the process abruptly (a
// power loss or a kill right after the step). Test builds read
// BELVANTO_TEST_CRASH_AFTER=<step name>: the process that has just done that
// step ends with exit code 86. The product has no names and no check; each call
// is empty there.
#include <array>
#include <string_view>

#if BELVANTO_TEST_HOOKS
#include <cstdlib>
#endif

namespace belvanto {

enum class CrashStep {
  coordination_folder,
  coordination_rights,
  coordination_lock_file,
  writers_lock_file,
  first_registry_temp,
  first_registry_replace,
  journal_reserved_temp,
  journal_reserved_replace,
  staging_folder,
  marker,
  root_rights,
  root_rename,
  journal_root_created_temp,
  journal_root_created_replace,
  initialization_run,
  journal_db_initialized_temp,
  journal_db_initialized_replace,
  registry_temp,
  registry_replace,
  journal_ready_temp,
  journal_ready_replace,
  journal_removed,
  none,
};

#if BELVANTO_TEST_HOOKS

inline constexpr int kCrashExitCode = 86;
inline constexpr const char* kCrashAfterVariable = "BELVANTO_TEST_CRASH_AFTER";

struct CrashStepName {
  CrashStep step;
  std::string_view name;
};

inline constexpr std::array<CrashStepName, 22> kCrashSteps{{
    {CrashStep::coordination_folder, "coordination-folder"},
    {CrashStep::coordination_rights, "coordination-rights"},
    {CrashStep::coordination_lock_file, "coordination-lock-file"},
    {CrashStep::writers_lock_file, "writers-lock-file"},
    {CrashStep::first_registry_temp, "first-registry-temp"},
    {CrashStep::first_registry_replace, "first-registry-replace"},
    {CrashStep::journal_reserved_temp, "journal-reserved-temp"},
    {CrashStep::journal_reserved_replace, "journal-reserved-replace"},
    {CrashStep::staging_folder, "staging-folder"},
    {CrashStep::marker, "marker"},
    {CrashStep::root_rights, "root-rights"},
    {CrashStep::root_rename, "root-rename"},
    {CrashStep::journal_root_created_temp, "journal-root_created-temp"},
    {CrashStep::journal_root_created_replace, "journal-root_created-replace"},
    {CrashStep::initialization_run, "initialization-run"},
    {CrashStep::journal_db_initialized_temp, "journal-db_initialized-temp"},
    {CrashStep::journal_db_initialized_replace, "journal-db_initialized-replace"},
    {CrashStep::registry_temp, "registry-temp"},
    {CrashStep::registry_replace, "registry-replace"},
    {CrashStep::journal_ready_temp, "journal-ready-temp"},
    {CrashStep::journal_ready_replace, "journal-ready-replace"},
    {CrashStep::journal_removed, "journal-removed"},
}};

// Ends the process when the test armed this step.
inline void crash_after(CrashStep step) {
  if (step == CrashStep::none) return;
  const char* armed = std::getenv(kCrashAfterVariable);
  if (!armed) return;
  for (const auto& known : kCrashSteps) {
    if (known.step == step && known.name == armed) std::_Exit(kCrashExitCode);
  }
}

#else

inline void crash_after(CrashStep) {}

#endif

}  // namespace belvanto
