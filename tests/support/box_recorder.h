#pragma once
// Message boxes of a test: shown to nobody, answered from a script and recorded.
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/message_box.h"
#include "platform/test_hooks.h"

namespace belvanto::test {

struct ShownBox {
  std::string caption;
  std::string text;
  unsigned flags = 0;
};

// Answers boxes in order from a script (OK when the script is used up) and records them.
class BoxRecorder {
 public:
  BoxRecorder() {
    platform::set_message_box_hook([this](const std::string& caption, const std::string& text, unsigned flags) {
      std::lock_guard lock(mutex_);
      shown_.push_back({caption, text, flags});
      if (answers_.empty()) return platform::kIdOk;
      const int answer = answers_.front();
      answers_.pop_front();
      return answer;
    });
  }
  ~BoxRecorder() { platform::set_message_box_hook({}); }
  void answer(std::vector<int> answers) {
    std::lock_guard lock(mutex_);
    answers_.assign(answers.begin(), answers.end());
  }
  std::vector<ShownBox> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  std::mutex mutex_;
  std::deque<int> answers_;
  std::vector<ShownBox> shown_;
};

}  // namespace belvanto::test
