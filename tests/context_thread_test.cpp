// The context thread: the configuration is built on a thread with an 8 MiB stack and handed
// over when the thread ends; a body that fails ends the thread, not the process.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "context/context_handover.h"
#include "platform/thread.h"

namespace belvanto {
namespace {

// Touches most of a 6 MiB frame: far beyond the 1 MiB a default Windows thread gets.
[[gnu::noinline]] int use_deep_stack() {
  volatile char frame[6 * 1024 * 1024];
  for (std::size_t i = 0; i < sizeof frame; i += 4096) frame[i] = static_cast<char>(i);
  return frame[4096 * 7];
}

TEST(ContextThread, RunsTheBodyOnAThreadWithAnEightMebibyteStack) {
  std::size_t seen = 0;
  int deep = 0;
  auto built = build_context_on_thread([&] {
    seen = platform::current_thread_stack_size();
    deep = use_deep_stack();
    return app_context();
  });
  ASSERT_TRUE(built);
  EXPECT_GE(seen, kContextThreadStackBytes);
  EXPECT_EQ(deep, static_cast<char>(4096 * 7));
  ASSERT_FALSE(built->windows.empty());
  EXPECT_EQ(built->windows.front().label, "main");
  EXPECT_EQ(built->assets.entries.size(), 1u);
}

TEST(ContextThread, ABodyThatFailsIsReportedAsAnAbnormalEnd) {
  auto built = build_context_on_thread([]() -> AppConfiguration { throw std::logic_error("Vorlage fehlt"); });
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind, Error::Kind::aborted);
  EXPECT_EQ(built.error().text, "Vorlage fehlt");
}

TEST(ContextThread, AThreadThatCannotBeCreatedIsReported) {
  // No system gives a thread a stack of nearly the whole address space.
  bool ran = false;
  auto started = platform::run_thread_with_stack(static_cast<std::size_t>(-1) / 2, "zu-gross", [&] { ran = true; });
  EXPECT_FALSE(started);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace belvanto
