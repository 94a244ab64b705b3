#pragma once
// The hand-over of the application context: main has the configuration built on a thread of
// its own with an 8 MiB stack and takes the result over when that thread ends.
#include <cstddef>
#include <functional>
#include <string>

#include "common/result.h"
#include "context/app_configuration.h"

namespace belvanto {

inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;
inline constexpr const char* kContextThreadName = "belvanto-context-builder";
inline constexpr const char* kContextThreadNotCreated = "unable to create thread with 8MiB stack";

// Runs body (the compiled-in context by default) on the context thread, waits for it and
// returns what it built. Errors: kind not_started when the thread could not be started (the
// text is the system's code as "Win32 <code>"), kind aborted when the body left by an
// exception (the text is the exception's, "unbekannter Fehler" for one without a text).
Result<AppConfiguration> build_context_on_thread(const std::function<AppConfiguration()>& body = app_context);

}  // namespace belvanto
