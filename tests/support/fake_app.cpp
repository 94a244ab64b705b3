/*
 * Fake window and application for unit tests. Each window call takes the window's mutex to change
 * or read its minimised flag and counters, and the application keeps its window table and its
 * first exit code under one mutex while posted steps run on its own UI thread.
 */
#include "support/fake_app.h"

#include <future>

namespace belvanto::test {

bool FakeWindow::is_minimised() {
  std::lock_guard lock(mutex_);
  return minimised_;
}

void FakeWindow::restore() {
  std::lock_guard lock(mutex_);
  // A restore clears the minimised flag and is counted.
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

FakeApp::FakeApp() = default;

// The tasks end while the UI thread still answers them.
FakeApp::~FakeApp() { stop_and_join_tasks(); }

bool FakeApp::request_exit(int code) {
  request_task_stop();
  std::lock_guard lock(mutex_);
  // Only the first exit code is kept; later requests still ask the tasks to stop and return true.
  if (!exit_code_) exit_code_ = code;
  return true;
}

bool FakeApp::post_to_ui(std::function<void()> step) { return ui_.post(std::move(step)); }

std::shared_ptr<webview::NativeWindow> FakeApp::native_window(const std::string& label) {
  auto answer = std::make_shared<std::promise<std::shared_ptr<webview::NativeWindow>>>();
  auto future = answer->get_future();
  // The table is read on the UI thread; the promise is shared so that it lives as long as the
  // posted step does.
  const bool posted = post_to_ui([this, label, answer] {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    answer->set_value(it == windows_.end() ? nullptr : it->second);
  });
  // When the UI thread takes no more steps, nullptr comes back instead of a wait on a future that
  // nobody sets.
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

bool FakeApp::on_ui_thread() const { return ui_.current(); }

void FakeApp::drain() { ui_.drain(); }

}  // namespace belvanto::test
