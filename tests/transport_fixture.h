#pragma once
// Tooling for the request transport's tests: a loopback server that answers every connection
// with a scripted answer and records the raw requests, and a rig of the in-process web-view
// fake with the transport attached to its window "main".
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp.h"
#include "records/backend_state.h"
#include "support/child.h"
#include "support/fake_webview.h"
#include "web_transport/app_origin.h"
#include "web_transport/backend_forwarding.h"
#include "web_transport/request_capture.h"

namespace belvanto::test {

// Reads one request (head and Content-Length body) per connection, answers with the script
// ("{port}" in it stands for the server's own port) and closes the connection.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string answer) : answer_(std::move(answer)) {
    auto listener = platform::tcp_listen_loopback(0);
    if (!listener) return;
    listener_ = std::move(*listener);
    port_ = platform::tcp_local_port(listener_).value_or(0);
    for (auto at = answer_.find("{port}"); at != std::string::npos; at = answer_.find("{port}")) {
      answer_.replace(at, 6, std::to_string(port_));
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stopping_ = true;
    // Wake the accept with a connection of our own.
    if (port_ != 0) static_cast<void>(platform::tcp_connect_loopback(port_, std::chrono::seconds(2)));
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static std::size_t content_length(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return static_cast<std::size_t>(std::stoull(lower.substr(at + 17)));
  }

  void serve() {
    for (;;) {
      auto connection = platform::tcp_accept(listener_);
      if (stopping_) return;
      if (!connection) continue;
      static_cast<void>(platform::tcp_set_read_timeout(*connection, std::chrono::seconds(10)));
      std::string received;
      char buffer[65536];
      std::size_t wanted = std::string::npos;
      while (wanted == std::string::npos || received.size() < wanted) {
        auto n = platform::tcp_receive(*connection, buffer, sizeof buffer);
        if (!n || *n == 0) break;
        received.append(buffer, *n);
        if (wanted == std::string::npos) {
          const auto end = received.find("\r\n\r\n");
          if (end != std::string::npos) wanted = end + 4 + content_length(received.substr(0, end + 2));
        }
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(received);
      }
      static_cast<void>(platform::tcp_send_all(*connection, answer_));
      platform::tcp_shutdown_send(*connection);
      // Let the client read to the end before the socket goes (a client that keeps the
      // connection for reuse is not waited for long).
      static_cast<void>(platform::tcp_set_read_timeout(*connection, std::chrono::milliseconds(300)));
      while (true) {
        auto n = platform::tcp_receive(*connection, buffer, sizeof buffer);
        if (!n || *n == 0) break;
      }
    }
  }

  std::string answer_;
  platform::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

inline BackendInstance test_instance(std::uint16_t port, const std::string& root = "") {
  BackendInstance instance;
  instance.tenant_id = "M1";
  instance.root = root;
  instance.instance_id = "0123456789abcdef0123456789abcdef";
  instance.instance_token = "Tok3n_for-the-stand-in-backend_0123456789ab";
  instance.pid = 1;
  instance.port = port;
  return instance;
}

// The fake application with a window "main" whose web view carries the transport. Its
// failures go to a record of its own, or to the given one, which then outlives the rig.
class TransportRig {
 public:
  explicit TransportRig(const BackendInstance& instance, TransportRecord* shared = nullptr)
      : instance_(instance), record_(shared != nullptr ? shared : &own_record_) {
    webview::WindowTemplate tpl;
    tpl.label = "main";
    auto built = app_.build_window(tpl, {});
    window_ = app_.window("main");
    attached_ = built ? attach_web_transport(app_, *record_, *window_, instance) : Status(fail(built.error()));
  }
  ~TransportRig() {
    // Workers hold the application until they have posted their result: the application's
    // end joins them, and the loop then runs what they posted.
    app_.end_tasks();
    app_.drain();
  }

  const Status& attached() const { return attached_; }
  FakeApplication& app() { return app_; }
  TransportRecord& record() { return *record_; }
  FakeWebView& view() { return *window_->webview(); }
  std::string origin() const { return tenant_app_origin(instance_.tenant_id); }

  std::shared_ptr<RequestProbe> raise(const std::string& uri, const std::string& method = "GET",
                                      std::vector<webview::HttpHeader> headers = {},
                                      std::optional<std::string> body = std::nullopt) {
    return view().raise_request(
        std::make_shared<webview::WebResourceRequest>(uri, method, std::move(headers), std::move(body)));
  }

  // The response of the request, or nullptr when it was let go unanswered (or never settled).
  std::shared_ptr<webview::WebResourceResponse> answer(const std::string& uri, const std::string& method = "GET",
                                                       std::vector<webview::HttpHeader> headers = {},
                                                       std::optional<std::string> body = std::nullopt) {
    auto probe = raise(uri, method, std::move(headers), std::move(body));
    EXPECT_TRUE(probe->wait(std::chrono::seconds(30))) << uri;
    return probe->response();
  }

 private:
  BackendInstance instance_;
  TransportRecord own_record_;  // before the application, whose workers write into it
  TransportRecord* record_;
  FakeApplication app_;
  std::shared_ptr<FakeWebWindow> window_;
  Status attached_;
};

// The header values of a response's header block under a name (any letter case).
inline std::vector<std::string> header_values(const std::string& block, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& header : webview::parse_header_block(block)) {
    if (header.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
      same = same && std::tolower(static_cast<unsigned char>(header.name[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) values.push_back(header.value);
  }
  return values;
}

}  // namespace belvanto::test
