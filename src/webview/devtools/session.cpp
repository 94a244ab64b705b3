/*
 * Session tags each command with its own id and passes it to the shared Connection, and hands each
 * event it receives to one replaceable handler. The handler sits in a shared_ptr that is swapped
 * under mutex_, and dispatch copies it under the lock and calls it after releasing it. A handler
 * may therefore call set_event_handler without deadlocking, and a replaced handler stays alive
 * until its running call returns.
 */
#include "webview/devtools/session.h"

namespace belvanto::webview::devtools {

Session::Session(std::shared_ptr<Connection> connection, std::string id, std::string target_id)
    : connection_(std::move(connection)), id_(std::move(id)), target_id_(std::move(target_id)) {}

void Session::send(const std::string& method, json params, Connection::Reply reply) const {
  connection_->send(method, std::move(params), id_, std::move(reply));
}

void Session::send_with_bytes(const std::string& method, json params, const std::string& field, std::string_view bytes,
                              Connection::Reply reply, std::shared_ptr<const void> keep) const {
  connection_->send_with_bytes(method, std::move(params), field, bytes, id_, std::move(reply), std::move(keep));
}

Result<json> Session::call(const std::string& method, json params, std::chrono::milliseconds timeout) const {
  return connection_->call(method, std::move(params), id_, timeout);
}

void Session::set_event_handler(EventHandler handler) {
  // An empty handler is stored as null, so dispatch drops events instead of calling an empty
  // std::function.
  auto shared = handler ? std::make_shared<const EventHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(mutex_);
  handler_ = std::move(shared);
}

void Session::dispatch(const std::string& method, json& params) const {
  std::shared_ptr<const EventHandler> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (handler) (*handler)(method, params);
}

}  // namespace belvanto::webview::devtools
