/*
 * Every handle maps to no native window here, so the result is always empty.
 */
#include "platform/window_focus.h"

namespace belvanto::platform {

std::shared_ptr<webview::NativeWindow> native_window_from_handle(void*) { return nullptr; }

}  // namespace belvanto::platform
