// Test builds only: the product has no request traces.
#include "webview/request_trace.h"

#ifdef BELVANTO_TEST_HOOKS
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace belvanto::webview {

namespace {

// The calling thread's name for traces; nullptr until name_trace_thread sets it.
thread_local const char* thread_role = nullptr;
// The trace of the request this thread works on, set and restored by TraceScope.
thread_local TraceRef current;
// Set only inside an answer scope; a work scope leaves it nullptr.
thread_local TraceRef current_answer;

struct Paths {
  std::mutex mutex;
  RequestThreadPaths finished;
};

Paths& paths() {
  // Function-local static, so the totals exist on first use whatever the order of static
  // initialisation.
  static Paths all;
  return all;
}

}  // namespace

class RequestTrace {
 public:
  // Records the calling thread once, under the name it had at its first note. The path therefore
  // keeps the order in which threads first arrived.
  void note() {
    const auto id = std::this_thread::get_id();
    std::lock_guard lock(mutex_);
    for (const auto& [seen, role] : threads_) {
      if (seen == id) return;
    }
    threads_.emplace_back(id, thread_role != nullptr ? thread_role : "thread");
  }

  void finish() {
    std::string path;
    bool ui = false;
    std::size_t count = 0;
    {
      std::lock_guard lock(mutex_);
      // A trace is counted once; later finishes return here.
      if (finished_) return;
      finished_ = true;
      for (const auto& [id, role] : threads_) {
        // For example, threads named pipe reader, page-request and pipe writer give pipe reader >
        // page-request > pipe writer.
        if (!path.empty()) path += " > ";
        path += role;
        ui = ui || role == "UI";
      }
      count = threads_.size();
    }
    // The global lock is taken only after the trace's own lock is released, so the two are never
    // held together.
    auto& all = paths();
    std::lock_guard lock(all.mutex);
    ++all.finished.paths[path];
    ++all.finished.requests;
    if (count > all.finished.most_threads) all.finished.most_threads = count;
    if (ui) ++all.finished.through_ui;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::thread::id, std::string>> threads_;
  bool finished_ = false;
};

void name_trace_thread(const char* role) { thread_role = role; }

TraceRef start_request_trace() {
  auto trace = std::make_shared<RequestTrace>();
  trace->note();
  return trace;
}

void note_trace(const TraceRef& trace) {
  if (trace) trace->note();
}

void finish_trace(const TraceRef& trace) {
  if (!trace) return;
  trace->note();
  trace->finish();
}

TraceRef current_trace() { return current; }
TraceRef answer_trace() { return current_answer; }

// Swaps in the trace, and for answer scopes the answer trace. The previous ones are kept so that
// nested scopes restore them in reverse order.
TraceScope::TraceScope(TraceRef trace, Kind kind)
    : previous_(std::exchange(current, trace)),
      previous_answer_(std::exchange(current_answer, kind == Kind::answer ? trace : nullptr)) {
  note_trace(current);
}

TraceScope::~TraceScope() {
  current = std::move(previous_);
  current_answer = std::move(previous_answer_);
}

RequestThreadPaths request_thread_paths() {
  auto& all = paths();
  std::lock_guard lock(all.mutex);
  // Returns a copy, so the caller can read it while other traces finish.
  return all.finished;
}

void reset_request_thread_paths() {
  auto& all = paths();
  std::lock_guard lock(all.mutex);
  all.finished = {};
}

}  // namespace belvanto::webview

#endif
