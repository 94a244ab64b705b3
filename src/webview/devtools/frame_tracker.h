#pragma once
// The frames and execution contexts of one window's page, as its session reports them: which
// script context belongs to which frame, and the main frame's address. Fed with the session's
// events; UI thread only.
#include <map>
#include <string>
#include <string_view>

#include "webview/devtools/session.h"

namespace belvanto::webview::devtools {

class FrameTracker {
 public:
  // A frame that committed a document.
  struct Commit {
    bool main = false;
    std::string url;  // with its fragment
  };

  // The window took a new page (its first, or a popup's): the contexts of the old one are gone. The main frame's id is the page target's.
  void reset(std::string main_frame_id);
  const std::string& main_frame_id() const { return main_frame_id_; }
  const std::string& main_frame_url() const { return main_frame_url_; }

  // Runtime.executionContextCreated, ...Destroyed, ...sCleared.
  void on_context_created(const json& params);
  void on_context_destroyed(const json& params);
  void on_contexts_cleared() { contexts_.clear(); }
  // Page.frameNavigated, Page.navigatedWithinDocument.
  Commit on_frame_navigated(const json& params);
  void on_navigated_within_document(const json& params);
  // Whether the script context is the main frame's own (default) context of this origin.
  bool is_main_frame_context(long long context_id, std::string_view origin) const;

 private:
  struct Context {
    std::string origin;
    std::string frame_id;
    bool is_default = false;
  };

  std::string main_frame_id_;
  std::string main_frame_url_;
  std::map<long long, Context> contexts_;  // by context id
};

}  // namespace belvanto::webview::devtools
