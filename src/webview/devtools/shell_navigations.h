#pragma once
// The shell's navigations of one window, one at a time. A navigation started while the shell's
// previous one is still on its way to its document would put its leave question to the document
// that the earlier one is replacing; the browser drops that question with the document, and the
// later navigation with it, so the window would stay on the earlier page. So the later one waits
// until the earlier one has committed or ended; of several that wait, the last asked for stands
// for all. The browser reports a commit before it has taken the commit in itself, and a
// navigation started in between is dropped (or its question goes to the document being
// replaced, and is dropped with it): a navigation the browser aborted before it asked for its
// document goes again. Not at once: the user's close of the window aborts it too, and its
// question follows; sent again at once, the navigation would take that question for its own
// and the window would go. So it waits until the page has answered the window once more (a
// close's question comes first and is the close's), and goes then. UI thread only.
#include <optional>
#include <string>

namespace belvanto::webview::devtools {

class ShellNavigations {
 public:
  // A navigation to send now, and the number its answer must name.
  struct Send {
    std::string url;
    unsigned serial = 0;
    bool operator==(const Send&) const = default;
  };

  // The shell asks for url: to send now, or nothing while an earlier one is on its way.
  std::optional<Send> ask(std::string url);
  // The browser's answer to the navigation sent as serial: the loader of its new document, or
  // nothing when it failed or stayed within its document (then it has ended); aborted when the
  // browser gave it up (not for a download). One aborted before its request pauses (pausing()).
  std::optional<Send> answered(unsigned serial, std::optional<std::string> loader, bool aborted = false);
  // A navigation the browser aborted waits to go again: until resume(), called once the page
  // has answered the window after the abort.
  bool pausing() const { return pausing_; }
  // Sends the paused navigation again, or the one asked for meanwhile in its place.
  std::optional<Send> resume();
  // The user's close of the window was asked and turned into the close request: the browser
  // gives up the shell's navigation on its way for the close. That navigation goes again once
  // the page has answered after the close's question (it pauses, as after a drop): at once
  // when the browser gave it up already, else when it does.
  void close_asked();
  // The main frame's document was asked for: the navigation on its way has reached its request,
  // and an abort after this is not the browser's dropping.
  void requested() { requested_ = in_flight_; }
  // A navigation of the main frame started, with the loader of its document to come.
  void started(const std::string& loader);
  // The main frame committed the document of loader.
  std::optional<Send> committed(const std::string& loader);
  // The main frame stopped loading: once the shell's navigation has started, it has committed
  // or ended (a stop before its start is the previous document's).
  std::optional<Send> stopped();
  // The shell's navigation is on its way and its document has not been asked for: its command
  // is unanswered until then, and a leave question now is its own.
  bool before_its_request() const { return in_flight_ && !pausing_ && loader_.empty() && !requested_; }
  // The window took a new page: nothing of the old one's is on its way or waits.
  void reset() { *this = ShellNavigations{}; }

 private:
  std::optional<Send> send(std::string url);
  std::optional<Send> settle();

  // A navigation the browser dropped goes again at most this often.
  static constexpr int kMostAgain = 3;

  unsigned serial_ = 0;
  std::string url_;  // of the one sent last
  int again_ = 0;    // how often it went again
  bool requested_ = false;
  bool in_flight_ = false;
  bool pausing_ = false;
  std::string loader_;                  // of the one on its way, once answered (empty before)
  std::string last_started_;            // the main frame's last started navigation's loader
  bool stopped_since_last_start_ = false;
  std::string last_committed_;          // the main frame's last committed loader
  std::optional<std::string> waiting_;
  bool closed_over_ = false;          // a close was asked while the one on its way was
  std::optional<std::string> lost_;   // the last one, aborted after its request, not committed
};

}  // namespace belvanto::webview::devtools
