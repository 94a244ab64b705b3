#include "shell_bench.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/fs.h"
#include "support/unique_name.h"
#include "webview/web_resource.h"

namespace belvanto::bench {

namespace fs = std::filesystem;

namespace {


}  // namespace

IsolatedRoad::IsolatedRoad(test::ShellEnvironment& shell)
    : home(shell.temp() / "belvanto-buildtest" / "smoke-app-data"), port(test::free_loopback_port()) {
  shell.set("BELVANTO_HOME", platform::path_to_utf8(home).c_str());
  shell.set("BELVANTO_DESKTOP_PORT", std::to_string(port).c_str());
  shell.set("BELVANTO_SINGLE_INSTANCE_ID", ("Local\\Norvane.Belvanto.build-test." + test::unique_digits()).c_str());
  shell.set("BELVANTO_WINDOW_TITLE", "Belvanto Buildtest (Messung)");
  shell.set("BELVANTO_TEST_MESSAGE_BOX_LOG", (shell.temp() / "boxes.log").c_str());
  for (const char* name : {"BELVANTO_DOUBLE_REQUEST_LOG", "BELVANTO_DOUBLE_MODE", "BELVANTO_DOUBLE_BACKUP_STATUS",
                           "BELVANTO_TEST_MESSAGE_BOX_ANSWER"}) {
    shell.set(name, nullptr);
  }
}

bool end_shell(test::Child& child, const fs::path& folder) {
  child.kill();
  child.wait_for(std::chrono::seconds(10));
  return test::wait_until([&] { return test::processes_naming(folder).empty(); }, std::chrono::seconds(15));
}

nlohmann::json run_script(webview::Window& window, const std::string& script, std::chrono::milliseconds timeout) {
  struct Answer {
    bool ok = false;
    std::string json;
  };
  auto answer = std::make_shared<std::promise<Answer>>();
  auto future = answer->get_future();
  const auto handed = window.with_webview([script, answer](const std::shared_ptr<webview::WebView>& view) {
    const webview::HResult started = view->execute_script(script, [answer](webview::HResult code, std::string json) {
      answer->set_value({!webview::failed(code), std::move(json)});
    });
    if (webview::failed(started)) answer->set_value({false, "Skript nicht gestartet"});
  });
  if (!handed) throw std::runtime_error(handed.error().text);
  if (future.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("keine Antwort der Seite");
  const Answer got = future.get();
  if (!got.ok) throw std::runtime_error(got.json);
  return nlohmann::json::parse(got.json);
}

bool run_script_until(webview::Window& window, const std::string& script, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    try {
      if (run_script(window, script, std::chrono::seconds(10)) == true) return true;
    } catch (const std::exception&) {
      // The page is not there yet.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace belvanto::bench
