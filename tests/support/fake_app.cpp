#include "support/fake_app.h"

#include <future>

namespace belvanto::test {

bool FakeWindow::is_minimised() {
  std::lock_guard lock(mutex_);
  return minimised_;
}

void FakeWindow::restore() {
  std::lock_guard lock(mutex_);
  minimised_ = false;
  ++restores_;
}

void FakeWindow::bring_to_foreground() {
  std::lock_guard lock(mutex_);
  ++foregrounds_;
}

void FakeWindow::set_minimised(bool value) {
  std::lock_guard lock(mutex_);
  minimised_ = value;
}

int FakeWindow::restores() const {
  std::lock_guard lock(mutex_);
  return restores_;
}

int FakeWindow::foregrounds() const {
  std::lock_guard lock(mutex_);
  return foregrounds_;
}

FakeApp::FakeApp() : ui_([this] { ui_loop(); }) {}

FakeApp::~FakeApp() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  ui_.join();
}

void FakeApp::ui_loop() {
  for (;;) {
    std::function<void()> step;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || !steps_.empty(); });
      if (steps_.empty()) return;
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    step();
  }
}

bool FakeApp::request_exit(int code) {
  std::lock_guard lock(mutex_);
  if (!exit_code_) exit_code_ = code;
  return true;
}

bool FakeApp::post_to_ui(std::function<void()> step) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    steps_.push_back(std::move(step));
  }
  cv_.notify_all();
  return true;
}

std::shared_ptr<webview::NativeWindow> FakeApp::native_window(const std::string& label) {
  auto answer = std::make_shared<std::promise<std::shared_ptr<webview::NativeWindow>>>();
  auto future = answer->get_future();
  const bool posted = post_to_ui([this, label, answer] {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    answer->set_value(it == windows_.end() ? nullptr : it->second);
  });
  if (!posted) return nullptr;
  return future.get();
}

std::shared_ptr<FakeWindow> FakeApp::add_window(const std::string& label) {
  auto window = std::make_shared<FakeWindow>();
  std::lock_guard lock(mutex_);
  windows_[label] = window;
  return window;
}

void FakeApp::remove_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
}

std::optional<int> FakeApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

bool FakeApp::on_ui_thread() const { return std::this_thread::get_id() == ui_.get_id(); }

void FakeApp::drain() {
  std::promise<void> done;
  auto future = done.get_future();
  if (post_to_ui([&done] { done.set_value(); })) future.wait();
}

}  // namespace belvanto::test
