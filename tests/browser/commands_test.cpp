// Page commands through the global script object: answered, rejected, unknown, answered
// later from another thread, and refused for pages of any other origin.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "browser_harness.h"
#include "webview/shell_origin.h"

namespace belvanto::test {
namespace {

using nlohmann::json;

// The one page the harness serves, given as path, content type and body; the tests only need it to
// load so the global script object exists.
webview::AssetTable pages() {
  return {{{"/index.html", "text/html; charset=utf-8", "<!doctype html><title>Start</title><p>Startseite</p>"}}};
}

// One parameterised case: the name labels the instance, the script runs in the page, and expected
// is the JSON its promise must settle to.
struct CommandCase {
  const char* name;
  const char* script;
  json expected;
};

// Makes gtest print a failing case by its name rather than its raw bytes.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class CommandCallTest : public testing::TestWithParam<CommandCase> {};

TEST_P(CommandCallTest, PageCallIsSettledByTheHandler) {
  BrowserHarness harness(pages());
  // Atomic because the later case replies from another thread; each case expects exactly one
  // handler entry, so a duplicated dispatch would show.
  std::atomic<int> calls{0};
  harness.app().set_command_handler([&](webview::CommandCall call) {
    ++calls;
    if (call.name == "echo") {
      // Echoes the arguments and the calling window's label, "main" for the window built below.
      call.reply->resolve({{"got", call.args}, {"window", call.window}});
      return true;
    }
    if (call.name == "refuse") {
      call.reply->reject("Mandant ist nicht freigegeben");
      return true;
    }
    if (call.name == "later") {
      // The handler returns at once while the spawned thread keeps the reply alive through its
      // captured copy; with n 21 it resolves 42 after 100 ms.
      static_cast<void>(harness.app().spawn("later", [reply = call.reply, args = call.args](std::stop_token) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reply->resolve(args["n"].get<int>() * 2);
      }));
      return true;
    }
    // Returning false means not handled; the page then gets "Command <name> not found", as the
    // unknown_name case expects.
    return false;
  });
  harness.start();
  auto window = harness.build(page_window("main", "index.html"));
  // Evaluating before the load finishes could run before the script object exists.
  ASSERT_TRUE(eventually([&] { return harness.loaded(*window); }));
  // Every case maps a resolve to {ok: v} and a reject to {err: e}, so both outcomes compare as
  // plain JSON.
  const json result = harness.eval(*window, GetParam().script);
  EXPECT_EQ(result, GetParam().expected);
  EXPECT_EQ(calls.load(), 1);
}

// Test instance names come from the case names, so they must stay valid identifiers and unique.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandCallTest,
    testing::Values(
        CommandCase{"answered", "belvanto.invoke('echo', {id: 'M1', name: 'Müller'}).then(v => ({ok: v}), e => ({err: e}))",
                    json{{"ok", {{"got", {{"id", "M1"}, {"name", "Müller"}}}, {"window", "main"}}}}},
        CommandCase{"rejected_with_german_text", "belvanto.invoke('refuse', {}).then(v => ({ok: v}), e => ({err: e}))",
                    json{{"err", "Mandant ist nicht freigegeben"}}},
        CommandCase{"unknown_name", "belvanto.invoke('Select_tenant', {}).then(v => ({ok: v}), e => ({err: e}))",
                    json{{"err", "Command Select_tenant not found"}}},
        CommandCase{"answered_later_from_another_thread", "belvanto.invoke('later', {n: 21}).then(v => ({ok: v}), e => ({err: e}))",
                    json{{"ok", 42}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandOrigin, CallFromAnotherOriginIsRefusedAndRunsNothing) {
  BrowserHarness harness(pages());
  std::atomic<int> calls{0};
  harness.app().set_command_handler([&](webview::CommandCall call) {
    ++calls;
    call.reply->resolve("ran");
    return true;
  });
  harness.start();
  auto window = harness.build(page_window("main", "index.html"));
  // From here on every request is answered with this foreign body, so the navigation below loads a
  // page of another origin.
  harness.handle_requests(*window, [](webview::WebView&, const std::shared_ptr<webview::WebResourceRequestedEventArgs>& args) {
    args->put_response(respond(200, "Content-Type: text/html\r\n", "<!doctype html><p>fremd</p>"));
    return webview::kSOk;
  });
  ASSERT_TRUE(eventually([&] { return harness.loaded(*window); }));
  // While the page is still the app's own, the call reaches the handler and calls becomes 1.
  ASSERT_EQ(harness.eval(*window, "belvanto.invoke('echo', {}).then(v => v, e => 'err:' + e)"), "ran");
  ASSERT_TRUE(window->navigate("https://tenant.example.test/page"));
  ASSERT_TRUE(eventually([&] { return harness.loaded(*window, "location.href === 'https://tenant.example.test/page'"); }));
  // On the foreign origin the same call is rejected as if the command did not exist.
  EXPECT_EQ(harness.eval(*window, "belvanto.invoke('echo', {}).then(v => v, e => 'err:' + e)"), "err:Command echo not found");
  // The binding itself, called directly with a forged message, is refused the same way.
  EXPECT_EQ(harness.eval(*window, "new Promise(r => { globalThis.__belvantoSettle = undefined; "
                                  "globalThis.__belvantoIpc(JSON.stringify({id: 1, cmd: 'echo', args: {}})); "
                                  "setTimeout(() => r('sent'), 300); })"),
            "sent");
  // Still one: neither the foreign invoke nor the forged direct message reached the handler.
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace belvanto::test
