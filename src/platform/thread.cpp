/*
 * Starts body on a new thread that is detached at once, so nothing ever joins it.
 */
#include "platform/thread.h"

#include <thread>

namespace belvanto::platform {

void start_process_lifetime_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

}  // namespace belvanto::platform
