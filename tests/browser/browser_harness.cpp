#include "browser_harness.h"

#include <stdexcept>

namespace belvanto::test {

using namespace std::chrono_literals;

BrowserHarness::BrowserHarness(webview::AssetTable assets) {
  app_ = webview::make_application({std::move(assets), dir_ / "web-default", {}});
  exit_future_ = exit_.get_future();
}

BrowserHarness::~BrowserHarness() {
  if (loop_.joinable()) {
    app_->request_exit(0);
    loop_.join();
  }
}

void BrowserHarness::start(webview::RunCallback callback) {
  std::promise<void> ready;
  auto started = ready.get_future();
  app_->set_setup([&ready](webview::Application&) {
    ready.set_value();
    return ok();
  });
  loop_ = std::thread([this, callback = std::move(callback)] {
    const int code = app_->run([this, callback](webview::Application& app, webview::RunEvent& event) {
      std::string text;
      switch (event.kind) {
        case webview::RunEventKind::exit_requested: text = "exit_requested"; break;
        case webview::RunEventKind::exiting: text = "exiting"; break;
        case webview::RunEventKind::window_close_requested: text = "close_requested " + event.label; break;
        case webview::RunEventKind::window_destroyed: text = "destroyed " + event.label; break;
        case webview::RunEventKind::engine_failed: text = "engine_failed " + event.label; break;
      }
      {
        std::lock_guard lock(mutex_);
        events_.push_back(text);
      }
      if (callback) callback(app, event);
    });
    exit_.set_value(code);
  });
  started.wait();
}

std::optional<int> BrowserHarness::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_future_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  if (loop_.joinable()) loop_.join();
  return exit_future_.get();
}

std::shared_ptr<webview::Window> BrowserHarness::build(webview::WindowTemplate tpl, webview::WindowHooks hooks) {
  auto window = app_->build_window(tpl, std::move(hooks));
  if (!window) throw std::runtime_error("build_window: " + window.error().text);
  return *window;
}

nlohmann::json BrowserHarness::eval(webview::Window& window, const std::string& script, std::chrono::milliseconds timeout) {
  auto answer = std::make_shared<std::promise<std::pair<webview::HResult, std::string>>>();
  auto future = answer->get_future();
  auto posted = window.with_webview([script, answer](const std::shared_ptr<webview::WebView>& view) {
    const auto started = view->execute_script(script, [answer](webview::HResult code, std::string json) {
      answer->set_value({code, std::move(json)});
    });
    if (webview::failed(started)) answer->set_value({started, "execute_script failed"});
  });
  if (!posted) throw std::runtime_error("with_webview: " + posted.error().text);
  if (future.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("script timed out: " + script);
  auto [code, text] = future.get();
  if (webview::failed(code)) throw std::runtime_error("script failed: " + text);
  return nlohmann::json::parse(text);
}

bool BrowserHarness::loaded(webview::Window& window, const std::string& also) {
  try {
    return eval(window, "document.readyState === 'complete' && location.protocol !== 'data:' && (" + also + ")") == true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

void BrowserHarness::on_ui(std::function<void()> fn) {
  std::promise<void> done;
  auto future = done.get_future();
  if (!app_->post_to_ui([&] {
        fn();
        done.set_value();
      })) {
    throw std::runtime_error("loop ended");
  }
  future.wait();
}

void BrowserHarness::handle_requests(webview::Window& window, webview::WebResourceRequestedHandler handler) {
  std::promise<void> done;
  auto future = done.get_future();
  auto posted = window.with_webview([&](const std::shared_ptr<webview::WebView>& view) {
    view->add_web_resource_requested_filter("*", webview::ResourceContext::all);
    view->add_web_resource_requested(handler);
    done.set_value();
  });
  if (!posted) throw std::runtime_error("with_webview: " + posted.error().text);
  future.wait();
}

std::vector<std::string> BrowserHarness::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

webview::WindowTemplate page_window(std::string label, std::string url, std::optional<std::filesystem::path> data_folder) {
  webview::WindowTemplate tpl;
  tpl.label = std::move(label);
  tpl.url = std::move(url);
  tpl.title = "Test";
  tpl.data_folder = std::move(data_folder);
  return tpl;
}

std::shared_ptr<webview::WebResourceResponse> respond(int status, const std::string& headers, const std::string& body) {
  auto response = std::make_shared<webview::WebResourceResponse>();
  response->status = static_cast<std::uint32_t>(status);
  response->reason = status < 400 ? "OK" : "Error";
  response->headers = headers;
  response->body = body;
  return response;
}

std::string read_body(webview::WebResourceRequest& request) {
  auto stream = request.content();
  if (!stream) throw std::runtime_error("content failed");
  if (!*stream) return {};
  std::string body;
  char buffer[65536];
  for (;;) {
    auto got = (*stream)->read(buffer, sizeof(buffer));
    if (!got) throw std::runtime_error("read failed");
    if (*got == 0) return body;
    body.append(buffer, *got);
  }
}

}  // namespace belvanto::test
