#include "context/context_handover.h"

#include <exception>
#include <optional>

#include "platform/thread.h"

namespace belvanto {

Result<AppConfiguration> build_context_on_thread(const std::function<AppConfiguration()>& body) {
  std::optional<AppConfiguration> built;
  std::string failure = "unbekannter Fehler";
  bool failed = false;
  // The thread's own stack unwinds inside it; only the finished value or the failure's text
  // crosses back, through the join.
  auto started = platform::run_thread_with_stack(kContextThreadStackBytes, kContextThreadName, [&] {
    try {
      built.emplace(body());
    } catch (const std::exception& error) {
      failed = true;
      failure = error.what();
    } catch (...) {
      failed = true;
    }
  });
  if (!started) {
    const auto code = started.error().code;
    return fail(Error(Error::Kind::not_started, code, platform::win32_text(code)));
  }
  if (failed || !built) return fail(Error(Error::Kind::aborted, 0, failure));
  return std::move(*built);
}

}  // namespace belvanto
