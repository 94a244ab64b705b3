// Stopping the backend and reading the active instance.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "backend_process_helpers.h"
#include "instance_control/running_backend.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "records/backend_state.h"
#include "support/child.h"
#include "support/fixtures.h"

namespace belvanto {
namespace {

namespace fs = std::filesystem;

// The pointers lead into `backend`'s own members, so a `StateSet` must not be copied or moved: a
// copy would still point into the original.
struct StateSet {
  BackendState backend;
  BackendProcess* process = &backend.process;
  BackendJob* job = &backend.job;
  ActiveInstance* active = &backend.active;

  bool process_stored() {
    // `with` hands the stored slot to the lambda under its lock; its result is dereferenced here,
    // so these helpers assume that lock is intact.
    return *process->child.with([](std::optional<platform::ChildProcess>& c) { return c.has_value(); });
  }
  bool job_stored() {
    return *job->job.with([](std::optional<platform::KillOnCloseJob>& j) { return j.has_value(); });
  }

  // A real child of this test executable, suspended, as a launch stores it.
  std::uint32_t store_suspended_child(bool with_job) {
    platform::SpawnRequest request;
    request.program = platform::executable_path();
    request.arguments = {"--helper", test::kRecorderHelper};
    auto child = platform::spawn_suspended(request);
    EXPECT_TRUE(child.has_value());
    if (!child) return 0;
    const std::uint32_t pid = child->pid;
    if (with_job) {
      auto j = platform::create_job();
      // The job must be created, marked kill-on-close and hold the child before it is stored;
      // otherwise stopping or closing it would not end the child.
      EXPECT_TRUE(j && platform::set_kill_on_close(*j) && platform::assign_to_job(*j, *child));
      (void)job->job.with([&](std::optional<platform::KillOnCloseJob>& slot) { slot = std::move(*j); });
    }
    (void)process->child.with([&](std::optional<platform::ChildProcess>& slot) { slot = std::move(*child); });
    return pid;
  }
};

struct BackendStateFixture : ::testing::Test, StateSet {};

BackendInstance sample_instance() {
  // The lengths match `hex_lower` of 16 bytes (32) and `base64_url_unpadded` of 32 bytes (43).
  return BackendInstance{"M2", "/data/Belvanto_M2", std::string(32, 'a'), std::string(43, 'T'), 4242, 51234};
}

TEST_F(BackendStateFixture, StoppingWithoutABackendDoesNothingAndMayBeRepeated) {
  // The repeated call shows that stopping with nothing stored is harmless.
  stop_backend(backend);
  stop_backend(backend);
  EXPECT_FALSE(process_stored());
  EXPECT_FALSE(job_stored());
}

TEST_F(BackendStateFixture, StoppingEndsTheBackendAndEmptiesBothRecords) {
  // With the job stored (the usual case) and without it (the launch's damaged job lock):
  // either way the process ends and a new launch is accepted.
  for (const bool with_job : {true, false}) {
    const std::uint32_t pid = store_suspended_child(with_job);
    ASSERT_NE(pid, 0u);
    ASSERT_TRUE(platform::process_alive(pid));
    stop_backend(backend);
    EXPECT_FALSE(platform::process_alive(pid)) << "with job " << with_job;
    EXPECT_FALSE(process_stored());
    EXPECT_FALSE(job_stored());
    // A second stop after the first has emptied both records must do nothing.
    stop_backend(backend);
  }
}

TEST_F(BackendStateFixture, ClosingTheJobAloneEndsTheBackend) {
  const std::uint32_t pid = store_suspended_child(true);
  ASSERT_NE(pid, 0u);
  (void)job->job.with([](std::optional<platform::KillOnCloseJob>& j) { j.reset(); });
  EXPECT_TRUE(test::wait_until([&] { return !platform::process_alive(pid); }, std::chrono::seconds(5)));
  stop_backend(backend);
}

TEST_F(BackendStateFixture, ADamagedLockIsAFatalErrorWithItsOwnText) {
  struct Case {
    bool damage_job;
    const char* text;
  };
  for (const Case c : {Case{true, "job lock poisoned"}, Case{false, "backend process lock poisoned"}}) {
    StateSet fresh;
    if (c.damage_job) {
      // A throw from inside `with` leaves that lock damaged, which is how each case prepares its
      // failure.
      EXPECT_THROW(fresh.job->job.with([](auto&) { throw std::runtime_error("fatal"); }), std::runtime_error);
    } else {
      EXPECT_THROW(fresh.process->child.with([](auto&) { throw std::runtime_error("fatal"); }), std::runtime_error);
    }
    // EXPECT_THROW cannot compare the message, so the exact text is checked in the catch.
    try {
      stop_backend(fresh.backend);
      ADD_FAILURE() << "no fatal error for " << c.text;
    } catch (const std::runtime_error& e) {
      // Each damaged lock has its own text, so the message shows which record was unreachable.
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST_F(BackendStateFixture, NoInstanceBeforeTheHandshake) {
  const auto got = active_instance(backend.active);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "Kein Backend gestartet");
}

TEST_F(BackendStateFixture, TheStoredInstanceIsCopiedAndOutlivesStopping) {
  (void)active->instance.with([](std::optional<BackendInstance>& i) { i = sample_instance(); });
  auto copy = active_instance(backend.active);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, sample_instance());
  // Changing the copy must leave the stored instance untouched, which shows `active_instance`
  // returns a copy.
  copy->port = 1;
  copy->instance_token = "changed";
  EXPECT_EQ(*active_instance(backend.active), sample_instance());
  // Stopping clears the process and the job but not the active instance.
  stop_backend(backend);
  EXPECT_EQ(*active_instance(backend.active), sample_instance());
}

TEST_F(BackendStateFixture, ADamagedInstanceLockIsReportedAsText) {
  EXPECT_THROW(active->instance.with([](auto&) { throw std::runtime_error("fatal"); }), std::runtime_error);
  // Unlike `stop_backend`, which throws for a damaged lock, `active_instance` returns the damage
  // as an error value with its own text.
  const auto got = active_instance(backend.active);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "Instanz-Sperre ist beschaedigt");
}

}  // namespace
}  // namespace belvanto
