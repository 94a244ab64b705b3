/*
 * Turns on password autosave in one web view's settings and writes any failure to standard error
 * after the kPasswordAutosaveFailed prefix. The failures are a missing web view, a settings lookup
 * that failed, or a failed setter call.
 */
#include "window_host/password_autosave.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "webview/hresult.h"

namespace belvanto {

namespace {

std::string hresult_text(webview::HResult code) {
  char text[24];
  // The code is widened as unsigned 32 bits, so -1 prints as "HRESULT 0xFFFFFFFF"; that
  // 18-character text fits the 24-byte buffer.
  std::snprintf(text, sizeof text, "HRESULT 0x%08X", static_cast<unsigned>(static_cast<std::uint32_t>(code)));
  return text;
}

void report(const std::string& error) {
  std::fputs((std::string(kPasswordAutosaveFailed) + error + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

void enable_password_autosave(const std::shared_ptr<webview::WebView>& webview) {
  if (!webview) return report("keine WebView");
  auto settings = webview->settings();
  if (!settings) return report(hresult_text(settings.error().code));
  const webview::HResult set = (*settings)->set_password_autosave_enabled(true);
  if (webview::failed(set)) report(hresult_text(set));
}

}  // namespace belvanto
