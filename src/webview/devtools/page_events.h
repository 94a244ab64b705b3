#pragma once
// The events of a window's page session, each method to its one handler; an event without a
// handler is dropped.
#include <functional>
#include <string>
#include <unordered_map>

#include "webview/devtools/session.h"

namespace belvanto::webview::devtools {

class PageEvents {
 public:
  using Handler = std::function<void(json& params)>;

  // A later handler for the same method replaces the earlier one.
  void on(std::string method, Handler handler) { handlers_[std::move(method)] = std::move(handler); }
  void dispatch(const std::string& method, json& params) const {
    const auto handler = handlers_.find(method);
    if (handler != handlers_.end()) handler->second(params);
  }

 private:
  std::unordered_map<std::string, Handler> handlers_;
};

}  // namespace belvanto::webview::devtools
