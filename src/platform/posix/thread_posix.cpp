/*
 * Runs a body on a new thread with a chosen stack size and name, blocks until that thread ends,
 * and reports the calling thread's stack size. A heap-allocated ThreadStart carries the name and
 * body across pthread_create. thread_entry takes ownership of it only once creation has succeeded.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <memory>

#include "platform/posix/errno_map.h"

namespace belvanto::platform {

namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_entry(void* raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  // Linux keeps at most 15 characters of a thread's name.
  ::pthread_setname_np(::pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

}  // namespace

Status run_thread_with_stack(std::size_t stack_bytes, const std::string& name, std::function<void()> body) {
  pthread_attr_t attr;
  if (int err = ::pthread_attr_init(&attr); err != 0) return fail_errno(err);
  // A failed stack-size setting skips the create but still reaches the attribute destroy below, so
  // the attribute is released on every path after a successful init.
  int err = ::pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  auto start = std::make_unique<ThreadStart>(ThreadStart{name, std::move(body)});
  if (err == 0) err = ::pthread_create(&thread, &attr, thread_entry, start.get());
  ::pthread_attr_destroy(&attr);
  if (err != 0) return fail_errno(err);
  // Released only after a successful create; on failure the unique_ptr still owns the request and
  // frees it on return.
  start.release();  // the thread owns it now
  ::pthread_join(thread, nullptr);
  return {};
}

std::size_t current_thread_stack_size() {
  pthread_attr_t attr;
  // A failed lookup reports 0, the same as an unreadable size.
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  if (::pthread_attr_getstacksize(&attr, &size) != 0) size = 0;
  ::pthread_attr_destroy(&attr);
  return size;
}

}  // namespace belvanto::platform
