/*
 * Connects pages' script calls to the program's command handler. The injected bridge script sends
 * each invoke over the binding as JSON with a numeric id and keeps that promise in a map.
 * on_binding_called parses the payload, checks that the caller is the main frame of the asset
 * origin, and hands a CommandCall carrying a PageCommandReply to the handler. The reply later
 * evaluates the settle function in the caller's execution context, which resolves or rejects the
 * waiting promise by its id.
 */
#include "webview/devtools/bindings.h"

#include <atomic>

#include "webview/shell_origin.h"

namespace belvanto::webview::devtools {

namespace {

class PageCommandReply : public CommandReply {
 public:
  PageCommandReply(std::weak_ptr<Session> session, long long context, long long call_id)
      : session_(std::move(session)), context_(context), call_id_(call_id) {}

  void resolve(nlohmann::json value) override { settle(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)); }

  void reject(std::string error) override {
    settle(false, nlohmann::json(std::move(error)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

 private:
  void settle(bool fulfilled, const std::string& value) {
    // Only the first resolve or reject reaches the page. Later ones are dropped, as are any made
    // after the session has gone.
    if (answered_.exchange(true)) return;
    auto session = session_.lock();
    if (!session) return;
    // The value is inserted as JSON text, with invalid UTF-8 replaced when it is dumped.
    const std::string expression = "globalThis.__belvantoSettle(" + std::to_string(call_id_) + "," +
                                   (fulfilled ? "true" : "false") + "," + value + ")";
    session->send("Runtime.evaluate", {{"expression", expression}, {"contextId", context_}});
  }

  // Held weakly, so a pending reply does not keep the session alive.
  std::weak_ptr<Session> session_;
  long long context_;
  long long call_id_;
  std::atomic<bool> answered_{false};
};

}  // namespace

std::string bridge_script() {
  // The script does nothing if the binding is missing or the global object already exists, so a
  // second injection defines nothing twice.
  return std::string(R"JS((() => {
  const send = globalThis.__belvantoIpc;
  if (typeof send !== 'function' || Object.prototype.hasOwnProperty.call(globalThis, ')JS") +
         std::string(kScriptObjectName) + R"JS(')) return;
  const pending = new Map();
  let next = 1;
  Object.defineProperty(globalThis, '__belvantoSettle', {
    value: (id, fulfilled, value) => {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (fulfilled) call.resolve(value); else call.reject(value);
    },
  });
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    try {
      send(JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args }));
    } catch (error) {
      pending.delete(id);
      reject(String(error));
    }
  });
  Object.defineProperty(globalThis, ')JS" +
         std::string(kScriptObjectName) + R"JS(', { value: Object.freeze({ invoke }) });
})();)JS";
}

void on_binding_called(const json& params, const FrameTracker& frames, const std::shared_ptr<Session>& session,
                       const CommandHandler& handler, const std::string& window_label) {
  if (params.value("name", std::string()) != kBindingName) return;
  const nlohmann::json payload = nlohmann::json::parse(params.value("payload", std::string()), nullptr, false);
  // A payload that is not an object with an integer id is dropped without an answer, since there
  // is no promise to settle.
  if (!payload.is_object() || !payload.contains("id") || !payload["id"].is_number_integer()) return;
  const long long context_id = params.value("executionContextId", 0LL);
  const std::string name = payload.value("cmd", std::string());
  auto reply = std::make_shared<PageCommandReply>(session, context_id, payload["id"].get<long long>());
  const std::string not_found = "Command " + name + " not found";
  // Other frames and origins get the same rejection text as an unknown command, and the handler
  // never runs.
  if (!frames.is_main_frame_context(context_id, kAssetOrigin)) {
    reply->reject(not_found);
    return;
  }
  nlohmann::json args = payload.contains("args") ? payload["args"] : nlohmann::json::object();
  // A missing handler, or one that returns false, also rejects the call as not found.
  if (!handler || !handler(CommandCall{name, std::move(args), window_label, reply})) reply->reject(not_found);
}

}  // namespace belvanto::webview::devtools
