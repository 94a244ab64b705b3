/*
 * Keeps one page's script contexts by id (origin, frame, default flag) and the main frame's
 * address, fed from session events; reset clears the contexts when the window takes a new page,
 * and is_main_frame_context checks a context against them.
 */
#include "webview/devtools/frame_tracker.h"

#include <utility>

namespace belvanto::webview::devtools {

void FrameTracker::reset(std::string main_frame_id) {
  main_frame_id_ = std::move(main_frame_id);
  contexts_.clear();
}

void FrameTracker::on_context_created(const json& params) {
  const json context = params.value("context", json::object());
  const json aux = context.value("auxData", json::object());
  // A context without an id is filed under 0; a repeated id replaces the earlier entry.
  contexts_[context.value("id", 0LL)] = {context.value("origin", std::string()), aux.value("frameId", std::string()),
                                         aux.value("isDefault", false)};
}

void FrameTracker::on_context_destroyed(const json& params) { contexts_.erase(params.value("executionContextId", 0LL)); }

FrameTracker::Commit FrameTracker::on_frame_navigated(const json& params) {
  const json frame = params.value("frame", json::object());
  // A frame with a parent is not the main frame: it yields an empty Commit with main false.
  if (frame.contains("parentId")) return {};
  main_frame_url_ = frame.value("url", std::string()) + frame.value("urlFragment", std::string());
  return {true, main_frame_url_};
}

void FrameTracker::on_navigated_within_document(const json& params) {
  // Only the main frame's in-document navigations change the stored address.
  if (params.value("frameId", std::string()) != main_frame_id_) return;
  main_frame_url_ = params.value("url", std::string());
}

bool FrameTracker::is_main_frame_context(long long context_id, std::string_view origin) const {
  const auto context = contexts_.find(context_id);
  return context != contexts_.end() && context->second.origin == origin && context->second.frame_id == main_frame_id_ &&
         context->second.is_default;
}

}  // namespace belvanto::webview::devtools
