#pragma once
// Which threads one intercepted page request passes through, from its paused event on the
// pipe's reader to its answer on the pipe's writer, measured in test builds for the benchmark:
// each thread that works on the request notes itself in the request's trace. Only test builds
// have it: the product has neither its calls nor its fields, each of which is written inside
// BELVANTO_TRACE(...), kept in test builds and dropped in the product.
#ifdef BELVANTO_TEST_HOOKS
#define BELVANTO_TRACE(...) __VA_ARGS__
#else
#define BELVANTO_TRACE(...)
#endif

#ifdef BELVANTO_TEST_HOOKS
#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace belvanto::webview {

class RequestTrace;
using TraceRef = std::shared_ptr<RequestTrace>;

// The calling thread's name in the traces ("UI", "pipe reader", ...); a thread without a name
// counts as "thread".
void name_trace_thread(const char* role);

// A new trace for one request (nullptr in the product build).
TraceRef start_request_trace();
// The calling thread works on the request.
void note_trace(const TraceRef& trace);
// The request's answer has gone to the browser: its path is counted, once.
void finish_trace(const TraceRef& trace);

// The trace of the request the calling thread works on, as a scope set it; nullptr outside.
// In a scope that gives the request's answer, answer_trace() names it too: the frame sent
// then is the answer, and its write on the pipe ends the trace.
TraceRef current_trace();
TraceRef answer_trace();
class TraceScope {
 public:
  enum class Kind { work, answer };
  explicit TraceScope(TraceRef trace, Kind kind = Kind::work);
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  TraceRef previous_;
  TraceRef previous_answer_;
};

// The finished traces so far.
struct RequestThreadPaths {
  // By path ("pipe reader > page-request > pipe writer", a name per thread in the order the
  // threads first worked on the request): how many requests took it.
  std::map<std::string, std::size_t> paths;
  std::size_t requests = 0;
  std::size_t most_threads = 0;  // distinct threads of one request, the most seen
  std::size_t through_ui = 0;    // requests that passed the UI thread
};
RequestThreadPaths request_thread_paths();
void reset_request_thread_paths();

}  // namespace belvanto::webview
#endif
