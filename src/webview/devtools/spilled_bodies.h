#pragma once
// The bodies of one message from the browser that the pipe's reader put into a scratch file
// because their room in the budget was not free then. The reader never waits for room: an
// upload that waits holds up neither the other windows' messages nor a UI-thread call that
// waits for the browser's answer. Whoever takes the message on takes the room on a thread that
// may wait, and then puts the bytes back in their place.
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/handle.h"
#include "webview/devtools/message_cbor.h"

namespace belvanto::webview::devtools {

class SpilledBodies {
 public:
  // Fills the buffer given whole from the message's source; false when the source ended.
  using Source = std::function<bool(char* out, std::size_t size)>;

  // Null when no scratch file could be had; `cause` then says why.
  static std::shared_ptr<SpilledBodies> open(platform::Win32Code* cause = nullptr);

  enum class Outcome {
    taken,    // in the file; standing_in stands for them
    refused,  // the file has no room for them (cause() says why): nothing was read
    ended,    // the source ended
  };
  // Takes the next `size` bytes of the source into the file and gives the value that stands for
  // them in the message. The file's room for them is made first, so that the bytes are never
  // read from the source without a place to go; a write that fails all the same (the disk)
  // still lets the source be read past them, and they cannot be put back later.
  Outcome append(std::size_t size, const Source& source, json& standing_in);
  // The same for bytes in memory: `value` (a string) becomes their stand-in.
  Outcome append_value(json& value);
  // Why the last bytes were refused or lost (a Win32 code); 0 when none were.
  platform::Win32Code cause() const { return cause_; }
  // The bytes taken into the file, which their room must cover.
  std::size_t size() const { return size_; }
  // Puts the bytes back in place of each value that stands for them in the message; false when
  // some cannot be read back (their stand-ins stay, and no reader takes them for bytes).
  bool restore(json& message);

  explicit SpilledBodies(platform::OwnedHandle file) : file_(std::move(file)) {}

 private:
  bool restore_value(json& value);
  platform::OwnedHandle file_;
  std::size_t size_ = 0;
  bool lost_ = false;  // some bytes never reached the file
  platform::Win32Code cause_ = 0;
};

}  // namespace belvanto::webview::devtools
