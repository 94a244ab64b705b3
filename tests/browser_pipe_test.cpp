// The product's own browser launch and the web-view layer against the stand-in browser: the
// pipe on descriptors 3 and 4 (on Windows handed over in the C runtime's inheritance block),
// start, two windows (the browser's first page and one opened from it), a script evaluated in each
// through the layer's API, both closed, the browser closed with the application.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "support/fixtures.h"
#include "webview/application.h"

namespace belvanto::test {
namespace {

using nlohmann::json;

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

TEST(BrowserPipe, TheLayerDrivesWindowsThroughTheStandInBrowser) {
  TempDir dir;
  const auto browser = build_bin_dir() / platform::executable_file_name("belvanto-browser-double");
  ASSERT_TRUE(std::filesystem::exists(browser)) << platform::path_to_utf8(browser);
  const auto log = dir / "browser.log";
  ScopedEnv chosen("BELVANTO_BROWSER", platform::path_to_utf8(browser).c_str());
  ScopedEnv log_env("BELVANTO_BROWSER_DOUBLE_LOG", platform::path_to_utf8(log).c_str());
  ScopedEnv no_extra("BELVANTO_BROWSER_ARGS", nullptr);

  auto app = webview::make_application({{}, dir / "web", {}});
  std::map<std::string, std::pair<webview::HResult, std::string>> answers;
  std::vector<std::string> events;
  app->set_setup([&answers](webview::Application& application) -> Status {
    for (const std::string label : {"main", "second"}) {
      webview::WindowTemplate tpl;
      tpl.label = label;
      auto window = application.build_window(tpl, {});
      if (!window) return fail(window.error());
    }
    for (const std::string label : {"main", "second"}) {
      auto window = application.get_window(label);
      auto evaluated = window->with_webview([&answers, window, label](const std::shared_ptr<webview::WebView>& view) {
        const auto started = view->execute_script("document.title", [&answers, window, label](webview::HResult code, std::string value) {
          answers[label] = {code, value};
          // The answer arrived: the window goes, by the close request as a user's close would.
          static_cast<void>(window->close());
        });
        if (webview::failed(started)) answers[label] = {started, "not started"};
      });
      if (!evaluated) return fail(evaluated.error());
    }
    return ok();
  });
  const int code = app->run([&events](webview::Application&, webview::RunEvent& event) {
    events.push_back(std::to_string(static_cast<int>(event.kind)) + " " + event.label);
  });
  app.reset();

  EXPECT_EQ(code, 0);
  ASSERT_EQ(answers.size(), 2u);
  std::map<std::string, std::string> targets;
  for (const auto& [label, answer] : answers) {
    SCOPED_TRACE(label);
    EXPECT_EQ(answer.first, webview::kSOk);
    const json value = json::parse(answer.second, nullptr, false);
    ASSERT_TRUE(value.is_object()) << answer.second;
    EXPECT_EQ(value.value("expression", std::string()), "document.title");
    targets[label] = value.value("targetId", std::string());
  }
  // Each window answered from a target of its own: the browser's first page and the one created
  // for the other window (which window takes the first page depends on when it attaches).
  const std::set<std::string> distinct{targets["main"], targets["second"]};
  EXPECT_EQ(distinct, (std::set<std::string>{"TARGET-1", "TARGET-2"}));

  const auto lines = lines_of(log);
  EXPECT_TRUE(has_line(lines, "arg --remote-debugging-pipe=cbor"));
  EXPECT_TRUE(has_line(lines, "arg --user-data-dir=" + platform::path_to_utf8(dir / "web")));
  // The second window was opened by script from the first one's page, as an application window;
  // the browser's tabbed new window is never asked for.
  EXPECT_FALSE(has_line(lines, "Target.createTarget ")) << "a tabbed window was created";
  for (const char* method : {"Target.setAutoAttach ", "Runtime.evaluate SESSION-1", "Runtime.addBinding SESSION-1",
                             "Runtime.addBinding SESSION-2", "Page.addScriptToEvaluateOnNewDocument SESSION-2",
                             "Fetch.enable SESSION-1", "Runtime.runIfWaitingForDebugger SESSION-2",
                             "Target.closeTarget ", "Browser.close "}) {
    EXPECT_TRUE(has_line(lines, method)) << method;
  }
  // Both windows went through the close request to their end; the last one's end ended the loop.
  for (const char* event : {"2 main", "3 main", "2 second", "3 second", "1 "}) {
    EXPECT_TRUE(has_line(events, event)) << event;
  }
  // The stand-in ended on Browser.close, not because its pipe was cut.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "exit");
}

}  // namespace
}  // namespace belvanto::test
