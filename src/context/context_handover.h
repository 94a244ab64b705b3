#pragma once
// The hand-over of the application context: main has the configuration built on a thread of
// its own with an 8 MiB stack and takes the result over when that thread ends.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "context/app_configuration.h"

namespace belvanto {

inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;
inline constexpr const char* kContextThreadName = "belvanto-context-builder";
inline constexpr const char* kContextThreadNotCreated = "unable to create thread with 8MiB stack";

struct ContextThreadFailure {
  enum class Kind {
    not_created,      // the thread could not be started: `detail` is the system's code
    ended_abnormally  // the body left by an exception: `detail` is its text
  };
  Kind kind;
  std::string detail;
};

// Runs body (the compiled-in context by default) on the context thread, waits for it and
// returns what it built.
std::expected<AppConfiguration, ContextThreadFailure> build_context_on_thread(
    const std::function<AppConfiguration()>& body = app_context);

}  // namespace belvanto
