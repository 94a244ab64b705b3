#pragma once
// The frames and execution contexts of one window's page, as its session reports them: which
// script context belongs to which frame, the main frame's address, and whether a navigation of
// the main frame is on its way to its leave question (so that the question is the navigation's
// and not the user's close). Fed with the session's events; UI thread only.
#include <map>
#include <string>
#include <string_view>
#include <utility>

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
  // Page.frameStartedNavigating and Page.frameRequestedNavigation: every navigation of the top
  // page is announced by one of them before the page is asked to leave. One meant for another
  // window or for a download never asks this page.
  void on_navigation_announced(const json& params);
  // The announced navigation has gone past its leave question without one, or went nowhere:
  // its document was asked for (to be refused, forwarded, or turned into a download), or its
  // address was handed on. A question from now on is not its.
  void navigation_ended() { navigation_pending_ = false; }

  // Whether the main frame's navigation was announced and its leave question has not come yet;
  // the question takes it.
  bool take_navigation_pending() { return std::exchange(navigation_pending_, false); }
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
  bool navigation_pending_ = false;
  std::map<long long, Context> contexts_;  // by context id
};

}  // namespace belvanto::webview::devtools
