// The platform's suspended child, its job and the per-launch values.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "backend_process_helpers.h"
#include "backend_supervision/backend_launch.h"
#include "context/launch_values.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/child.h"
#include "support/fixtures.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace fs = std::filesystem;

namespace belvanto {
namespace {

// Each test gets its own temporary folder and these variables, and `spawn()` launches the recorder
// under them. "stay" keeps the recorder running after it writes its record. BELVANTO_UNRELATED
// must pass through unchanged. BELVANTO_MM_ACTIVE is set here only so that its removal by the
// launch can be seen.
struct SuspendedChild : ::testing::Test {
  test::TempDir temp;
  fs::path record = temp / "record.txt";
  // Members are initialised in declaration order, so `record` already holds its path when its text
  // is put into the variable; moving this line above `record` would read an empty path.
  test::ScopedEnv record_env{"BELVANTO_TEST_RECORD", platform::path_to_utf8(record).c_str()};
  test::ScopedEnv mode{"BELVANTO_TEST_BACKEND_MODE", "stay"};
  test::ScopedEnv kept{"BELVANTO_UNRELATED", "old"};
  test::ScopedEnv removed{"BELVANTO_MM_ACTIVE", "1"};

  // The recorder is this test executable run with "--helper". The blank inside "with blank" and
  // the empty last argument must both survive the launch; the first test expects "with blank "
  // back.
  platform::ChildProcess spawn() {
    platform::SpawnRequest request;
    request.program = platform::executable_path();
    request.arguments = {"--helper", test::kRecorderHelper, "with blank", ""};
    // A value sets the variable in the child; nullopt removes it, even though the fixture set it
    // in this process.
    request.environment_changes = {{"BELVANTO_TENANT_ID", "M7"}, {"BELVANTO_MM_ACTIVE", std::nullopt}};
    auto child = platform::spawn_suspended(request);
    // It throws instead of ASSERT_TRUE, because gtest's ASSERT macros can only be used in
    // functions that return void.
    if (!child) throw std::runtime_error("spawn_suspended: Win32 " + std::to_string(child.error().code));
    return std::move(*child);
  }
};

TEST_F(SuspendedChild, RunsOnlyAfterItsFirstThreadIsResumed) {
  auto child = spawn();
  // The job is created while the child is still suspended, so it holds the backend before the
  // backend's first instruction runs.
  auto job = create_backend_job(child);
  ASSERT_TRUE(job.has_value());
  ASSERT_TRUE(platform::write_all(child.stdin_write, "xy"));
  // Closing the write end gives the recorder end of input once it runs, so its "stdin" entry is
  // exactly "xy".
  child.stdin_write.reset();
  // A running recorder would have written its record at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // No record and a live process together show the child exists but has not run.
  EXPECT_FALSE(fs::exists(record));
  EXPECT_TRUE(platform::process_alive(child.pid));

  ASSERT_TRUE(resume_backend_thread(child));
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(record); }, std::chrono::seconds(20)));
  const auto got = test::parse_lines(test::read_file(record));
  EXPECT_EQ(got.at("args"), "with blank ");
  EXPECT_EQ(got.at("stdin"), "xy");
  // "1" means the recorder found its standard error on the null device.
  EXPECT_EQ(got.at("stderr_null"), "1");
  EXPECT_EQ(got.at("env.BELVANTO_TENANT_ID"), "M7");
  EXPECT_EQ(got.at("env.BELVANTO_MM_ACTIVE"), "<absent>");
  EXPECT_EQ(got.at("env.BELVANTO_UNRELATED"), "old");
#ifndef _WIN32
  // Only the three standard descriptors reach the backend; any descriptor inherited from this test
  // process would show up here.
  EXPECT_EQ(got.at("fds"), "0,1,2");
#endif
  // The 64-byte buffer is larger than the expected line. `read_some` returns how many bytes
  // arrived, and the resize trims the rest.
  std::string line(64, '\0');
  const auto n = platform::read_some(child.stdout_read, line);
  ASSERT_TRUE(n.has_value());
  line.resize(*n);
  std::erase(line, '\r');  // the recorder writes a text stream
  EXPECT_EQ(line, "BELVANTO_TEST_BACKEND_UP\n");

  // Closing the job ends the backend.
  job->close();
  // The wait is needed because closing the job ends the process asynchronously.
  EXPECT_TRUE(test::wait_until([&] { return !platform::process_alive(child.pid); }, std::chrono::seconds(5)));
  (void)platform::wait_for_exit(child);
}

TEST_F(SuspendedChild, AChildWithoutThreadsCannotBeResumed) {
  auto child = spawn();
  // Terminating the process and waiting for it leaves a child with no thread to resume, so
  // resuming must fail with the launch's own error text.
  ASSERT_TRUE(platform::terminate_process(child, 1));
  ASSERT_TRUE(platform::wait_for_exit(child).has_value());
  const auto resumed = resume_backend_thread(child);
  ASSERT_FALSE(resumed.has_value());
  EXPECT_EQ(resumed.error().text, "Backend konnte nicht freigegeben werden");
}

#ifndef _WIN32
// Another's process that leads a process group under the number of an ended backend: the
// backend's job, closed after the backend has ended, leaves it alone. (The number is handed out
// again on purpose, through the system's counter of the last process number, which only root
// may set.)
TEST_F(SuspendedChild, ClosingTheJobOfAnEndedBackendSparesAGroupThatTookItsNumber) {
  auto child = spawn();
  auto job = create_backend_job(child);
  ASSERT_TRUE(job.has_value());
  ASSERT_TRUE(platform::terminate_process(child, 1));
  ASSERT_TRUE(platform::wait_for_exit(child).has_value());
  // `number` is the process number of the backend that has already ended and been waited for.
  const pid_t number = static_cast<pid_t>(child.pid);

  char name[] = "sleep";
  char seconds[] = "600";
  char* const argv[] = {name, seconds, nullptr};
  const auto end_other = [](pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  };
  pid_t other = -1;
  // Each attempt writes number-1 into the kernel's last-number counter, so that the next fork is
  // given `number`. If some other process forks in between and takes it, that child is killed and
  // the loop tries again, up to 20 times.
  for (int attempt = 0; attempt < 20 && other != number; ++attempt) {
    if (other > 0) end_other(std::exchange(other, -1));
    const int counter = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    const std::string last = std::to_string(number - 1);
    // The counter counts as set only if the whole decimal text was written; a short write counts
    // as failure.
    const bool set = counter >= 0 && ::write(counter, last.data(), last.size()) == static_cast<ssize_t>(last.size());
    if (counter >= 0) ::close(counter);
    if (!set) GTEST_SKIP() << "the next process number cannot be set here (only root may)";
    other = ::fork();
    // The child makes itself leader of its own group before it execs `sleep`. `_exit(127)` ends it
    // if execve fails, so it never returns into the test.
    if (other == 0) {
      ::setpgid(0, 0);
      ::execve("/bin/sleep", argv, environ);
      ::_exit(127);
    }
    ASSERT_GT(other, 0);
    ::setpgid(other, other);
  }
  if (other != number) {
    end_other(other);
    GTEST_SKIP() << "another process took the number " << number << " first";
  }
  // From here a process group with the ended backend's number exists and belongs to someone else.
  ASSERT_EQ(::getpgid(other), number);

  job->close();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // With WNOHANG, waitpid returns 0 while `other` is still running; a pid here would mean the
  // job's close killed it.
  EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "the process that took the number was killed";
  end_other(other);
}
#endif

TEST_F(SuspendedChild, AMissingProgramIsRefusedBySpawning) {
  platform::SpawnRequest request;
  // `executable_file_name` adds the platform's suffix, so the name that is missing is the one a
  // real launch would look for.
  request.program = temp.path() / platform::path_from_utf8(platform::executable_file_name("missing"));
  EXPECT_FALSE(platform::spawn_suspended(request).has_value());
}

TEST(LaunchValues, HexAndBase64Forms) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff");
  EXPECT_EQ(hex_upper(bytes), "000FA0FF");
  // Empty input gives empty output.
  EXPECT_EQ(hex_lower({}), "");
  struct Case {
    std::vector<std::uint8_t> in;
    const char* out;
  };
  // This is the URL alphabet ('-' and '_') without padding. For example, 0xfb is 111110 11: 62
  // gives '-' and 110000 (48) gives 'w'. One, two and three bytes give two, three and four
  // characters, and the five bytes "fooba" give seven.
  for (const auto& c : {Case{{}, ""}, Case{{0xfb}, "-w"}, Case{{0xfb, 0xff}, "-_8"}, Case{{0xfb, 0xff, 0xbf}, "-_-_"},
                        Case{{'f', 'o', 'o', 'b', 'a'}, "Zm9vYmE"}}) {
    EXPECT_EQ(base64_url_unpadded(c.in), c.out);
  }
}

TEST(LaunchValues, RandomBytesDifferFromCallToCall) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const auto id = random_id_bytes();
    const auto secret = random_secret_bytes();
    ASSERT_TRUE(id && secret);
    seen.insert(hex_lower(*id));
    seen.insert(hex_lower(*secret));
    // 43 characters of unpadded base64 is exactly 32 bytes: 32·4/3 = 42.67, rounded up to 43.
    EXPECT_EQ(base64_url_unpadded(*secret).size(), 43u);
  }
  // 16 = 8 ids + 8 secrets, so no value repeats across either call or any of the 8 rounds.
  EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
}  // namespace belvanto
