/*
 * Lets a test process drive the application through files, and adds two hooks set by environment
 * variables: one screenshot after the first page load, and closing the start pages of the first
 * browsers. The channel task polls a folder, hands each request file to run_request by its
 * extension, and writes each reply as "<name>.json" through write_atomically.
 * start_test_script_channel and stop_test_script_channel share channel_mutex and channel_open. The
 * task checks the flag under the lock before each batch, so once stop has run it never touches the
 * application again.
 */
#include "webview/devtools/test_hooks.h"

#if !BELVANTO_TEST_HOOKS
#error "test hooks are built only with BELVANTO_TEST_HOOKS"
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/env.h"
#include "platform/fs.h"
#include "webview/devtools/page_window.h"

namespace belvanto::webview::devtools {

namespace fs = std::filesystem;

namespace {

// Paces both the channel's folder polling and the wait in close_first_page_for_test.
constexpr auto kPollInterval = std::chrono::milliseconds(25);
// Long enough for the start page to ask the shell for its state and draw the answer.
constexpr auto kScreenshotSettle = std::chrono::milliseconds(2500);

// An empty value counts as unset, so setting a variable to nothing leaves its hook off.
std::optional<fs::path> env_path(const char* name) {
  auto value = platform::env_get(name);
  if (!value || value->native.empty()) return std::nullopt;
  return fs::path(value->native);
}

// Written beside the target and renamed, so a reader never sees half a file.
void write_atomically(const fs::path& target, const std::string& bytes) {
  // The suffix is appended to the full name ("r1.json" becomes "r1.json.part"), and ".part" is not
  // among the extensions the channel scans.
  const fs::path temporary = target.string() + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::error_code ignored;
  // A failed rename is swallowed: the target is not written, and the test sees no reply.
  fs::rename(temporary, target, ignored);
}

void answer(const fs::path& folder, const std::string& name, bool ok, const nlohmann::json& value) {
  // The replace handler turns invalid UTF-8 in a value into replacement characters, so dump does
  // not throw.
  nlohmann::json reply = ok ? nlohmann::json{{"ok", true}, {"value", value}} : nlohmann::json{{"ok", false}, {"error", value}};
  write_atomically(folder / (name + ".json"), reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void run_request(Application& app, const fs::path& folder, const fs::path& request) {
  // "<name>.<label>.js"
  const std::string stem = request.stem().string();
  // The stem drops only the last extension, and the first dot splits it: "r1.a.b.js" gives name
  // "r1" and label "a.b".
  const auto dot = stem.find('.');
  std::ifstream in(request, std::ios::binary);
  std::stringstream script;
  script << in.rdbuf();
  in.close();
  std::error_code ignored;
  // The file is removed before any dispatch, so the next poll never runs a request twice, even one
  // that failed or was malformed.
  fs::remove(request, ignored);
  // A stem without a dot has no name to answer under, so it is dropped without a reply.
  if (dot == std::string::npos) return;
  const std::string name = stem.substr(0, dot);
  const std::string label = stem.substr(dot + 1);
  auto window = app.get_window(label);
  if (!window) return answer(folder, name, false, "kein Fenster " + label);
  if (request.extension() == ".window") {
    nlohmann::json info{{"label", window->label()}, {"title", window->title()}};
    // The title the browser shows for the page (the window's, in application mode).
    auto page = std::static_pointer_cast<PageWindow>(window);
    // shown_title is added only when the call succeeds; otherwise the reply lacks that key.
    if (auto target = page->connection().call("Target.getTargetInfo", {{"targetId", page->target_id()}})) {
      info["shown_title"] = (*target)["targetInfo"].value("title", std::string());
    }
    return answer(folder, name, true, info);
  }
  if (request.extension() == ".png") {
    // What the window's page shows, saved as a PNG to the path the request holds.
    auto page = std::static_pointer_cast<PageWindow>(window);
    auto session = page->session();
    // With no session, a failed result is used, so it takes the same error path as a failed
    // capture.
    auto shot = session ? session->call("Page.captureScreenshot", {{"format", "png"}}) : fail("keine Sitzung");
    if (!shot) return answer(folder, name, false, shot.error().text);
    // A binary field: the bytes themselves.
    const std::string png = (*shot).value("data", std::string());
    if (png.empty()) return answer(folder, name, false, "kein Bild");
    // The request file's contents are the output path, read as UTF-8.
    const fs::path target = platform::path_from_utf8(script.str());
    std::error_code ignored;
    fs::create_directories(target.parent_path(), ignored);
    write_atomically(target, png);
    return answer(folder, name, true, nullptr);
  }
  if (request.extension() == ".inspect") {
    // As a ".js" request, but the page is not touched: it keeps whatever user activation it had.
    auto session = std::static_pointer_cast<PageWindow>(window)->session();
    if (!session) return answer(folder, name, false, "keine Sitzung");
    // Replies later from the callback, while run_request returns at once. A thrown exception or a
    // rejected promise shows up as exceptionDetails and is answered as an error.
    session->send("Runtime.evaluate", {{"expression", script.str()}, {"awaitPromise", true}, {"returnByValue", true}},
                  [folder, name](Result<json> result) {
                    if (!result || result->contains("exceptionDetails")) {
                      return answer(folder, name, false, result ? (*result)["exceptionDetails"].dump() : result.error().text);
                    }
                    const json& value = (*result)["result"];
                    answer(folder, name, true, value.contains("value") ? value["value"] : json());
                  });
    return;
  }
  if (request.extension() == ".leave" || request.extension() == ".drop") {
    // The browser takes the page away: ".leave" as its own close does, asking the page's leave
    // question under the browser's rules; ".drop" without asking.
    auto page = std::static_pointer_cast<PageWindow>(window);
    auto session = page->session();
    if (!session) return answer(folder, name, false, "keine Sitzung");
    if (request.extension() == ".leave") {
      session->send("Page.close", json::object());
    } else {
      page->connection().send("Target.closeTarget", {{"targetId", page->target_id()}});
    }
    return answer(folder, name, true, nullptr);
  }
  if (request.extension() == ".close") {
    // As the window's close button: the close request that the application may hold back.
    auto closed = window->close();
    if (!closed) return answer(folder, name, false, closed.error().text);
    return answer(folder, name, true, nullptr);
  }
  // Only ".js" reaches this point, because the scanner takes no other extensions. The reply comes
  // from the script's completion callback. parse is called with exceptions off, so invalid JSON
  // gives a discarded value instead of throwing.
  auto handed = window->with_webview([folder, name, text = script.str()](const std::shared_ptr<WebView>& webview) {
    if (!webview) return answer(folder, name, false, "keine WebView");
    const HResult started = webview->execute_script(text, [folder, name](HResult result, std::string json) {
      if (failed(result)) return answer(folder, name, false, json);
      answer(folder, name, true, nlohmann::json::parse(json, nullptr, false));
    });
    if (failed(started)) answer(folder, name, false, "Skript nicht gestartet");
  });
  // Covers the case where the call could not be handed to the webview; the inner callback never
  // runs then.
  if (!handed) answer(folder, name, false, handed.error().text);
}

// Waits for the page to settle, then saves one PNG. It gives up without a trace if stopped, if the
// window is gone or destroyed, or if the capture fails.
void capture(const std::stop_token& stop, std::weak_ptr<PageWindow> weak, fs::path target) {
  if (!sleep_unless_stopped(stop, kScreenshotSettle)) return;
  auto window = weak.lock();
  if (!window || window->destroyed()) return;
  auto shot = window->session()->call("Page.captureScreenshot", {{"format", "png"}});
  if (!shot) return;
  // A binary field: the bytes themselves.
  const std::string png = (*shot).value("data", std::string());
  if (png.empty()) return;
  std::error_code ignored;
  fs::create_directories(target.parent_path(), ignored);
  write_atomically(target, png);
}

// The channel touches the application only while it holds this lock and the loop still runs.
std::mutex channel_mutex;
// Set by start, cleared by stop; read by the task only while it holds channel_mutex.
bool channel_open = false;

}  // namespace

void stop_test_script_channel() {
  std::lock_guard lock(channel_mutex);
  channel_open = false;
}

void start_test_script_channel(Application& app) {
  auto folder = env_path("BELVANTO_TEST_SCRIPT_DIR");
  if (!folder) return;
  {
    std::lock_guard lock(channel_mutex);
    channel_open = true;
  }
  // A raw pointer is safe to keep because the application joins this task before its run ends.
  Application* owner = &app;  // joins this task before its run ends
  // Not started: the test's requests go unanswered and the test fails on its own.
  (void)app.spawn("test-script-channel", [owner, folder = *folder](std::stop_token stop) {
    // Listing happens outside the lock; only running the requests needs it.
    while (!stop.stop_requested()) {
      std::vector<fs::path> requests;
      std::error_code error;
      for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto extension = it->path().extension();
        if (extension == ".js" || extension == ".window" || extension == ".close" || extension == ".png" ||
            extension == ".inspect" || extension == ".leave" || extension == ".drop") {
          requests.push_back(it->path());
        }
      }
      {
        std::lock_guard lock(channel_mutex);
        // Checked under the lock: once stop has cleared the flag, the task returns before it
        // touches owner.
        if (!channel_open) return;
        // Requests run in directory iteration order, which the filesystem does not fix.
        for (const auto& request : requests) run_request(*owner, folder, request);
      }
      sleep_unless_stopped(stop, kPollInterval);
    }
  });
}

void note_page_loaded(const std::shared_ptr<PageWindow>& window) {
  static std::atomic<bool> armed{false};
  auto target = env_path("BELVANTO_SCREENSHOT");
  // Short-circuit: armed is set only when the variable is present, and then only the first such
  // call spawns the capture.
  if (!target || armed.exchange(true)) return;
  (void)window->engine().spawn("screenshot", [weak = std::weak_ptr<PageWindow>(window), target = *target](std::stop_token stop) {
    capture(stop, weak, target);
  });
}

void close_first_page_for_test(const std::string& label, Connection& connection) {
  // Counts the calls that pass the checks. With n=2, fetch_add returns 0 and 1 for the first two
  // calls, which close pages, and 2 for the third, which returns.
  static std::atomic<int> closed{0};
  const auto wanted = platform::env_get("BELVANTO_TEST_CLOSE_FIRST_PAGE");
  if (label != "main" || !wanted || !wanted->utf8) return;
  int count = 0;
  try {
    // Non-numeric values leave the hook off; stoi also takes leading digits, so "3x" counts as 3.
    count = std::stoi(*wanted->utf8);
  } catch (const std::exception&) {
    return;
  }
  if (closed.fetch_add(1) >= count) return;
  const auto pages = [&connection] {
    std::vector<std::string> ids;
    const auto targets = connection.call("Target.getTargets", json::object());
    if (!targets) return ids;
    for (const auto& info : (*targets).value("targetInfos", json::array())) {
      if (info.value("type", std::string()) == "page") ids.push_back(info.value("targetId", std::string()));
    }
    return ids;
  };
  // Closes every page target the connection lists, not just one.
  for (const auto& id : pages()) connection.send("Target.closeTarget", {{"targetId", id}});
  // Waits at most 5 seconds, polling, and ends early once the connection closes or no page
  // remains.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!connection.closed() && !pages().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace belvanto::webview::devtools
