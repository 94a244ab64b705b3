#pragma once
// Threads with a stack size of the caller's choice: std::thread always takes the system's
// default, which on Windows is far smaller than the context build needs.
#include <cstddef>
#include <functional>
#include <string>

#include "platform/error.h"

namespace belvanto::platform {

// Runs body on a new thread with a stack of at least stack_bytes, named `name` where the
// system names threads, and waits for it to end. Fails only when the thread cannot be
// created; whatever body does (an exception included) is body's own affair, so callers wrap it.
Status run_thread_with_stack(std::size_t stack_bytes, const std::string& name, std::function<void()> body);

// The platform's own thread primitive for the few threads that must live as long as the process
// (the thread that forks children, whose end would fire their parent-death signal; the reaper of
// a handed-off helper): started here, never joined, ended with the process. Nothing above the
// platform layer uses it; every other thread has an owner that joins it.
void start_process_lifetime_thread(std::function<void()> body);

// The stack size the calling thread was given, where the system can tell; 0 where not.
std::size_t current_thread_stack_size();

}  // namespace belvanto::platform
