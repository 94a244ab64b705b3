#pragma once
// Status codes of the web-view calls, in the form the request transport reports them
// ("<label>: HRESULT 0x80070005"). A failed call is fail_hresult(code), read back as
// error().code.
#include <cstdint>

#include "common/result.h"

namespace belvanto::webview {

using HResult = std::int32_t;

inline constexpr HResult hresult(std::uint32_t bits) { return static_cast<HResult>(bits); }

inline constexpr HResult kSOk = 0;
inline constexpr HResult kENotImpl = hresult(0x80004001u);
inline constexpr HResult kEPointer = hresult(0x80004003u);
inline constexpr HResult kEAbort = hresult(0x80004004u);
inline constexpr HResult kEFail = hresult(0x80004005u);
inline constexpr HResult kEInvalidArg = hresult(0x80070057u);
// HRESULT_FROM_WIN32(ERROR_INVALID_STATE): the web view or its window is gone.
inline constexpr HResult kEInvalidState = hresult(0x8007139Fu);

inline constexpr bool failed(HResult code) { return code < 0; }

inline constexpr HResult hresult_from_win32(std::uint32_t code) {
  return code == 0 ? kSOk : hresult((code & 0x0000FFFFu) | 0x80070000u);
}

}  // namespace belvanto::webview
