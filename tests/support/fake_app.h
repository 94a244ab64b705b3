#pragma once
// An in-process application for unit tests: a UI thread of its own that runs posted steps,
// windows that record what was asked of them, and the exit request it received.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/ui_thread.h"

#include "webview/app_handle.h"

namespace belvanto::test {

class FakeWindow : public webview::NativeWindow {
 public:
  bool is_minimised() override;
  void restore() override;
  void bring_to_foreground() override;

  void set_minimised(bool value);
  int restores() const;
  int foregrounds() const;

 private:
  mutable std::mutex mutex_;
  bool minimised_ = false;
  int restores_ = 0;
  int foregrounds_ = 0;
};

class FakeApp : public webview::AppHandle {
 public:
  FakeApp();
  ~FakeApp() override;

  bool request_exit(int code) override;
  bool post_to_ui(std::function<void()> step) override;
  std::shared_ptr<webview::NativeWindow> native_window(const std::string& label) override;

  // Test controls.
  std::shared_ptr<FakeWindow> add_window(const std::string& label);
  void remove_window(const std::string& label);
  std::optional<int> exit_code() const;
  bool on_ui_thread() const;
  // Runs every step posted so far and waits for it.
  void drain();
  // Asks every task to stop and joins it, as the end of run() does.
  void end_tasks() { stop_and_join_tasks(); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::optional<int> exit_code_;
  UiThread ui_;  // last: it stops before the rest goes
};

}  // namespace belvanto::test
