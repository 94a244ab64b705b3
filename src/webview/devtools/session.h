#pragma once
// One attached target's session: it owns the session id, sends the target's commands through
// the browser's connection and receives the target's events. The target manager makes
// sessions and hands each event of the pipe to its session.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"
#include "webview/devtools/connection.h"

namespace belvanto::webview::devtools {

class Session {
 public:
  // Runs on the connection's reader thread.
  using EventHandler = std::function<void(const std::string& method, json& params)>;

  Session(std::shared_ptr<Connection> connection, std::string id, std::string target_id);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The target this session drives (for the main frame it is also the frame id).
  const std::string& target_id() const { return target_id_; }

  void send(const std::string& method, json params, Connection::Reply reply = {}) const;
  // The same with one more field of params whose value is bytes, a binary field (a body).
  void send_with_bytes(const std::string& method, json params, const std::string& field, std::string_view bytes,
                       Connection::Reply reply = {}, std::shared_ptr<const void> keep = {}) const;
  // Waits for the answer; never on the reader thread.
  Result<json> call(const std::string& method, json params,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Commands of the browser itself (windows, targets); they carry no session.
  const std::shared_ptr<Connection>& connection() const { return connection_; }

  // Where the session's events go from now on; none: they are dropped.
  void set_event_handler(EventHandler handler);
  void dispatch(const std::string& method, json& params) const;  // reader thread

 private:
  std::shared_ptr<Connection> connection_;
  const std::string id_;
  const std::string target_id_;
  mutable std::mutex mutex_;
  std::shared_ptr<const EventHandler> handler_;
};

}  // namespace belvanto::webview::devtools
