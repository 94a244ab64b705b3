// A stand-in for a Chromium-family browser started with --remote-debugging-pipe: it reads
// commands as NUL-terminated JSON texts on C-runtime descriptor 3 and writes answers and events,
// each ended by a NUL byte, on descriptor 4; with --remote-debugging-pipe=cbor each message is
// one CBOR envelope instead, as the browser's binary mode has it. On Windows the parent hands both descriptors over
// through the C runtime's inheritance block in STARTUPINFO, so this program proves that block.
//
// What it does: one page target exists from the start (auto-attach reports it), each
// Target.createTarget adds one (attached, waiting for the debugger), so does a Runtime.evaluate
// whose expression calls window.open(<address>, "<name>", ...): the evaluating page announces
// it (Page.windowOpen with that name) and is its opener. Target.closeTarget ends one
// with its detach and destroy events, Runtime.evaluate answers with a record of what it was asked
// and in which target, Browser.close ends the program. Any other method it does not know
// answers with the protocol's "not found" error.
//
// BELVANTO_BROWSER_DOUBLE_LOG names a file that receives the command line (one "arg <text>" line
// per argument) and one "<method> <sessionId>" line per command, flushed at once.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "cbor_messages.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#define pipe_read _read
#define pipe_write _write
#else
#include <unistd.h>
#define pipe_read ::read
#define pipe_write ::write
#endif

namespace {

using json = nlohmann::ordered_json;
namespace devtools = belvanto::webview::devtools;

bool g_cbor = false;

constexpr int kCommandsIn = 3;
constexpr int kAnswersOut = 4;

std::FILE* g_log = nullptr;

void log_line(const std::string& line) {
  if (g_log == nullptr) return;
  std::fprintf(g_log, "%s\n", line.c_str());
  std::fflush(g_log);
}

bool send(const json& message) {
  std::string text;
  if (g_cbor) {
    text = devtools::cbor_message(message);
  } else {
    text = message.dump();
    text.push_back('\0');
  }
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const auto wrote = pipe_write(kAnswersOut, data, static_cast<unsigned>(left));
    if (wrote <= 0) return false;
    data += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
  return true;
}

struct Target {
  std::string session;
};

class Browser {
 public:
  // False when the browser should end.
  bool handle(const json& command) {
    const long long id = command.value("id", 0LL);
    const std::string method = command.value("method", std::string());
    const std::string session = command.value("sessionId", std::string());
    const json params = command.contains("params") ? command["params"] : json::object();
    log_line(method + " " + session);
    json answer = {{"id", id}};
    if (!session.empty()) answer["sessionId"] = session;
    bool keep_running = true;
    std::vector<json> events;

    if (method == "Browser.getVersion") {
      answer["result"] = {{"protocolVersion", "1.3"}, {"product", "BrowserDouble/1.0"}, {"userAgent", "BrowserDouble"}};
    } else if (method == "Target.setAutoAttach") {
      answer["result"] = json::object();
      if (!auto_attached_) {
        auto_attached_ = true;
        events.push_back(attached_event(new_target(), false));
      }
    } else if (method == "Target.createTarget") {
      const std::string target_id = new_target();
      answer["result"] = {{"targetId", target_id}};
      events.push_back(attached_event(target_id, true));
    } else if (method == "Target.closeTarget") {
      const std::string target_id = params.value("targetId", std::string());
      const auto it = targets_.find(target_id);
      answer["result"] = {{"success", it != targets_.end()}};
      if (it != targets_.end()) {
        events.push_back({{"method", "Target.detachedFromTarget"},
                          {"params", {{"sessionId", it->second.session}, {"targetId", target_id}}}});
        events.push_back({{"method", "Target.targetDestroyed"}, {"params", {{"targetId", target_id}}}});
        targets_.erase(it);
      }
    } else if (method == "Browser.getWindowForTarget") {
      answer["result"] = {{"windowId", 1}, {"bounds", {{"left", 0}, {"top", 0}, {"width", 800}, {"height", 600}, {"windowState", "normal"}}}};
    } else if (method == "Runtime.evaluate") {
      // A canned answer that shows which expression reached which target.
      const std::string expression = params.value("expression", std::string());
      json value = {{"expression", expression}, {"targetId", target_of(session)}};
      answer["result"] = {{"result", {{"type", "object"}, {"value", value}}}};
      if (auto name = opened_window_name(expression)) {
        events.push_back({{"method", "Page.windowOpen"},
                          {"sessionId", session},
                          {"params", {{"url", "about:blank"}, {"windowName", *name}, {"userGesture", true}}}});
        json attached = attached_event(new_target(), true);
        attached["params"]["targetInfo"]["openerId"] = target_of(session);
        events.push_back(attached);
      }
    } else if (method == "Page.addScriptToEvaluateOnNewDocument") {
      answer["result"] = {{"identifier", "1"}};
    } else if (method == "Page.navigate") {
      answer["result"] = {{"frameId", target_of(session)}};
    } else if (method == "Browser.close") {
      answer["result"] = json::object();
      keep_running = false;
    } else if (kQuietMethods.contains(method)) {
      answer["result"] = json::object();
    } else {
      answer["error"] = {{"code", -32601}, {"message", "'" + method + "' wasn't found"}};
    }
    if (!send(answer)) return false;
    for (const auto& event : events) {
      if (!send(event)) return false;
    }
    return keep_running;
  }

 private:
  inline static const std::set<std::string> kQuietMethods = {
      "Browser.setDownloadBehavior", "Browser.setWindowBounds",   "Target.activateTarget",
      "Browser.setPermission",
      "Page.enable",                 "Page.setLifecycleEventsEnabled", "Page.setInterceptFileChooserDialog",
      "Page.bringToFront",           "Page.stopLoading",          "Runtime.enable",
      "Runtime.addBinding",          "Runtime.runIfWaitingForDebugger", "Fetch.enable",
      "Fetch.continueRequest",       "Fetch.failRequest",         "Fetch.fulfillRequest",
      "Network.enable",
  };

  // The window name of a window.open(<address>, "<name>", ...) call in an expression.
  static std::optional<std::string> opened_window_name(const std::string& expression) {
    const auto call = expression.find("window.open(");
    if (call == std::string::npos) return std::nullopt;
    const auto comma = expression.find(',', call);
    const auto open_quote = comma == std::string::npos ? comma : expression.find('"', comma);
    const auto close_quote = open_quote == std::string::npos ? open_quote : expression.find('"', open_quote + 1);
    if (close_quote == std::string::npos) return std::nullopt;
    return expression.substr(open_quote + 1, close_quote - open_quote - 1);
  }

  std::string new_target() {
    ++counter_;
    const std::string target_id = "TARGET-" + std::to_string(counter_);
    targets_[target_id] = Target{"SESSION-" + std::to_string(counter_)};
    return target_id;
  }

  std::string target_of(const std::string& session) const {
    for (const auto& [target_id, target] : targets_) {
      if (target.session == session) return target_id;
    }
    return {};
  }

  json attached_event(const std::string& target_id, bool waiting) const {
    return {{"method", "Target.attachedToTarget"},
            {"params",
             {{"sessionId", targets_.at(target_id).session},
              {"targetInfo", {{"targetId", target_id}, {"type", "page"}, {"title", ""}, {"url", "about:blank"}, {"attached", true}}},
              {"waitingForDebugger", waiting}}}};
  }

  bool auto_attached_ = false;
  int counter_ = 0;
  std::map<std::string, Target> targets_;
};

}  // namespace

int main(int argc, char** argv) {
  if (const char* log_path = std::getenv("BELVANTO_BROWSER_DOUBLE_LOG")) g_log = std::fopen(log_path, "ab");
  for (int i = 1; i < argc; ++i) {
    log_line(std::string("arg ") + argv[i]);
    g_cbor = g_cbor || std::string(argv[i]) == "--remote-debugging-pipe=cbor";
  }
#ifdef _WIN32
  _setmode(kCommandsIn, _O_BINARY);
  _setmode(kAnswersOut, _O_BINARY);
#endif
  Browser browser;
  std::string buffer;
  char chunk[65536];
  for (;;) {
    const auto got = pipe_read(kCommandsIn, chunk, sizeof(chunk));
    if (got <= 0) break;  // the shell closed the pipe: a browser ends then too
    buffer.append(chunk, static_cast<std::size_t>(got));
    if (g_cbor) {
      std::size_t start = 0;
      for (;;) {
        const auto size = devtools::cbor_message_size(std::string_view(buffer).substr(start));
        if (!size || start + *size > buffer.size()) break;
        if (*size == 0) return 1;  // no message stream
        const json command = devtools::parse_cbor_message(std::string_view(buffer).substr(start, *size));
        start += *size;
        if (command.is_discarded() || !command.is_object()) continue;
        if (!browser.handle(command)) {
          log_line("exit");
          return 0;
        }
      }
      buffer.erase(0, start);
      continue;
    }
    std::size_t start = 0;
    for (std::size_t end = buffer.find('\0'); end != std::string::npos; end = buffer.find('\0', start)) {
      const json command = json::parse(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                                       buffer.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
      start = end + 1;
      if (command.is_discarded() || !command.is_object()) continue;
      if (!browser.handle(command)) {
        log_line("exit");
        return 0;
      }
    }
    buffer.erase(0, start);
  }
  log_line("pipe closed");
  return 0;
}
