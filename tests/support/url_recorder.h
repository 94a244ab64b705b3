#pragma once
// Addresses handed to the default browser during a test: opened by nobody, recorded.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/test_hooks.h"

namespace belvanto::test {

class UrlRecorder {
 public:
  UrlRecorder() {
    platform::set_open_url_hook([this](const std::string& url) {
      std::lock_guard lock(mutex_);
      opened_.push_back(url);
    });
  }
  ~UrlRecorder() { platform::set_open_url_hook({}); }
  UrlRecorder(const UrlRecorder&) = delete;
  UrlRecorder& operator=(const UrlRecorder&) = delete;

  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // The addresses so far, forgotten by the recorder.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(opened_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

}  // namespace belvanto::test
