// Every kind of child the shell starts holds the descriptors it is given and nothing else of
// the shell: a descriptor the shell keeps open without close-on-exec (one low, one above 1024)
// must reach none of them. Each start runs this test executable as the child (under the names
// zenity and xdg-open where the start looks a program up on the PATH), which writes down its
// open descriptors.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "backend_process_helpers.h"
#include "platform/browser_process.h"
#include "platform/child_run.h"
#include "platform/elevation.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/message_box.h"
#include "platform/open_url.h"
#include "platform/process.h"
#include "platform/relaunch.h"
#include "platform/save_dialog.h"
#include "support/fixtures.h"
#include "support/helpers.h"
#include "support/param_name.h"
#include "support/wait.h"

namespace fs = std::filesystem;

namespace belvanto::test {
namespace {

constexpr const char* kDescriptorHelper = "descriptor_record";
constexpr const char* kRecordVariable = "BELVANTO_TEST_DESCRIPTOR_RECORD";
constexpr auto kLimit = std::chrono::seconds(30);

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

struct StartCase {
  const char* label;
  const char* expected;  // the child's open descriptors
  // Starts `program` (this executable) and returns once the child has ended or handed its
  // record over; the tools looked up on the PATH are found in the folder of `program`.
  std::function<void(const fs::path& program)> start;
};

const StartCase kCases[] = {
    {"backend", "0,1,2",
     [](const fs::path& program) {
       auto child = platform::spawn_suspended({program, {}, {}});
       ASSERT_TRUE(child.has_value()) << child.error().text;
       ASSERT_EQ(platform::resume_first_thread(*child), platform::ResumeOutcome::resumed);
       EXPECT_TRUE(platform::wait_for_exit(*child).has_value());
     }},
    {"browser", "0,1,2,3,4",
     [](const fs::path& program) {
       auto browser = platform::BrowserProcess::start(program, {});
       ASSERT_TRUE(browser.has_value()) << browser.error().text;
       EXPECT_TRUE((*browser)->wait_exit(kLimit));
     }},
    {"tool", "0,1,2",
     [](const fs::path& program) {
       auto end = platform::run_child_and_wait({program, {}, {}, false}, kLimit);
       ASSERT_TRUE(end.has_value()) << end.error().text;
       EXPECT_FALSE(end->timed_out);
     }},
    {"relaunch", "0,1,2",
     [](const fs::path& program) {
       auto pid = platform::start_detached_process(program, {});
       ASSERT_TRUE(pid.has_value()) << pid.error().text;
       reap(static_cast<pid_t>(*pid));
     }},
    {"elevated run", "0,1,2",
     [](const fs::path& program) {
       if (::geteuid() != 0) GTEST_SKIP() << "without root the run goes through pkexec";
       EXPECT_EQ(platform::run_elevated(program, "--record", kLimit).outcome, platform::ElevatedOutcome::ended);
     }},
    {"message box", "0,1,2",
     [](const fs::path&) { platform::show_system_message_box("Titel", "Text", platform::kMbOk); }},
    {"save dialog", "0,1,2",
     [](const fs::path&) { platform::native_save_dialog({"Speichern", "datei.txt", std::nullopt, {}, std::nullopt}); }},
    {"address", "0,1,2", [](const fs::path&) { platform::native_open_url("https://example.invalid/"); }},
};

class ChildDescriptors : public ::testing::TestWithParam<StartCase> {
 protected:
  void SetUp() override {
    program = temp / "belvanto_tests";
    for (const char* name : {"belvanto_tests", "zenity", "xdg-open"}) {
      std::error_code ec;
      fs::create_hard_link(platform::executable_path(), temp / name, ec);
      if (ec) fs::copy_file(platform::executable_path(), temp / name);
    }
    // Open without close-on-exec, the way a library may open a file; one of them above 1024.
    low = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(low, 0);
    high = ::fcntl(low, F_DUPFD, 1500);
    ASSERT_GE(high, 1500);
  }
  void TearDown() override {
    if (low >= 0) ::close(low);
    if (high >= 0) ::close(high);
  }

  TempDir temp;
  fs::path program;
  fs::path record = temp / "descriptors.txt";
  ScopedEnv helper{"BELVANTO_TEST_HELPER", kDescriptorHelper};
  ScopedEnv record_env{kRecordVariable, platform::path_to_utf8(record).c_str()};
  ScopedEnv path{"PATH", platform::path_to_utf8(temp.path()).c_str()};
  ScopedEnv display{"DISPLAY", ":99"};
  int low = -1;
  int high = -1;
};

TEST_P(ChildDescriptors, TheChildHoldsOnlyWhatItIsGiven) {
  GetParam().start(program);
  if (IsSkipped()) return;
  ASSERT_TRUE(wait_until([&] { return fs::exists(record); }, kLimit));
  EXPECT_EQ(read_file(record), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(EveryStart, ChildDescriptors, ::testing::ValuesIn(kCases), LabelName{});

}  // namespace
}  // namespace belvanto::test

BELVANTO_TEST_HELPER(descriptor_record) {
  const auto path = belvanto::platform::env_get(belvanto::test::kRecordVariable);
  if (!path) return 2;
  const fs::path target(path->native);
  fs::path part = target;
  part += ".part";
  belvanto::test::write_file(part, belvanto::test::open_descriptors());
  fs::rename(part, target);
  return 0;
}
#endif
