// Bounded under load: a thousand page requests at once, on the main road (the built shell, the
// stand-in backend, a real headless browser, all as processes), each held a while by the
// backend. Every one gets its own answer, and the shell carries them on a bounded set of
// threads: a thread per request would hold hundreds at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <set>
#include <thread>

#include "main_road_support.h"

namespace belvanto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kRequests = 1000;
constexpr int kBackendDelayMs = 50;
// The threads the shell has before the requests (UI, pipe, listeners, handshake leftovers),
// the page-request runner's workers (at most 64, added while every one waits on the backend)
// and room for the few that come and go on their own. A thread per request in flight would
// pass it many times over.
constexpr std::size_t kThreadBound = 96;

// Sends every request at once; resolves to how many came back with their own number.
constexpr const char* kAllAtOnce = R"JS(
(async (count, delay) => {
  const answers = await Promise.all(Array.from({length: count}, async (_, i) => {
    const answer = await fetch('/langsam?ms=' + delay + '&n=' + i);
    if (answer.status !== 200) return false;
    return (await answer.json()).n === String(i);
  }));
  return answers.filter(Boolean).length;
})
)JS";

std::size_t thread_count(int pid) {
  std::error_code ec;
  fs::directory_iterator tasks(fs::path("/proc") / std::to_string(pid) / "task", ec);
  if (ec) return 0;
  return static_cast<std::size_t>(std::distance(tasks, fs::directory_iterator()));
}

class PageRequestsUnderLoad : public IsolatedRoad {};

TEST_F(PageRequestsUnderLoad, AThousandAtOnceAllGetTheirAnswersOnABoundedSetOfThreads) {
  Child child = start_to_result();
  ASSERT_TRUE(shell.eval_until("main", "location.href === " + json(origin() + "/").dump() +
                                           " && document.readyState === 'complete'"))
      << child.errors();
  const int pid = static_cast<int>(child.pid());
  const std::size_t before = thread_count(pid);
  ASSERT_GT(before, 0u);

  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> most{before};
  std::thread sampler([&] {
    while (sampling) {
      const std::size_t now = thread_count(pid);
      std::size_t seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  json answered;
  try {
    answered = shell.eval("main", std::string(kAllAtOnce) + "(" + std::to_string(kRequests) + ", " +
                                      std::to_string(kBackendDelayMs) + ")",
                          180s);
  } catch (const std::exception& error) {
    answered = error.what();
  }
  sampling = false;
  sampler.join();

  std::printf("shell threads: %zu before the requests, at most %zu while %d requests were in flight (bound %zu)\n", before,
              most.load(), kRequests, kThreadBound);
  EXPECT_EQ(answered, kRequests) << child.errors();
  EXPECT_LT(most.load(), kThreadBound);
  // Every request reached the backend once.
  const auto log = requests(request_log());
  std::set<std::string> numbers;
  for (const auto& r : log) {
    const std::string target = r["path"].get<std::string>();
    if (target.starts_with("/langsam?")) numbers.insert(target.substr(target.find("&n=") + 3));
  }
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kRequests));
}

}  // namespace
}  // namespace belvanto::test
