/*
 * Wraps a raw window handle as the web-view layer's NativeWindow, so focus code can test
 * minimisation, restore and raise the window through Win32 calls.
 */
#include <windows.h>

#include "platform/window_focus.h"

namespace belvanto::platform {

namespace {

class Win32Window final : public webview::NativeWindow {
 public:
  explicit Win32Window(HWND window) : window_(window) {}
  bool is_minimised() override { return IsIconic(window_) != FALSE; }
  void restore() override { ShowWindow(window_, SW_RESTORE); }
  void bring_to_foreground() override { SetForegroundWindow(window_); }

 private:
  HWND window_;
};

}  // namespace

std::shared_ptr<webview::NativeWindow> native_window_from_handle(void* handle) {
  // A null handle gives no window at all rather than a wrapper.
  if (handle == nullptr) return nullptr;
  return std::make_shared<Win32Window>(static_cast<HWND>(handle));
}

}  // namespace belvanto::platform
