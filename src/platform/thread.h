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
Result<void> run_thread_with_stack(std::size_t stack_bytes, const std::string& name, std::function<void()> body);

// The stack size the calling thread was given, where the system can tell; 0 where not.
std::size_t current_thread_stack_size();

}  // namespace belvanto::platform
