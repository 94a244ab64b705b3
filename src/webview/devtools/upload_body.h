#pragma once
// The body of a paused request, put together from the browser's post data entries. The browser
// leaves file parts out (an empty entry in their place); each is filled with the bytes of the
// chosen file that the multipart framing before it names. A file part that cannot be filled,
// or that cannot be told apart from another chosen file of the same name, makes the body
// unreadable rather than incomplete or wrong.
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/transport_limits.h"
#include "common/result.h"
#include "webview/devtools/message_cbor.h"

namespace belvanto::webview::devtools {

// The files the file chooser put into one file input of the current document.
struct ChosenFiles {
  long long input = 0;  // the input's backend node
  std::vector<std::string> paths;
};

// The largest file part taken into a body (the transport takes no larger body): a larger file is
// refused before it is read.
inline constexpr std::size_t kLargestFilePart = kLargestBody;

// Reads a chosen file whole.
using ChosenFileReader = std::function<Result<std::string>(const std::string& path)>;

// The chosen file that each file part of the request's body stands for, in their order, found
// as assemble_request_body finds them, without taking any bytes out of the request.
Result<std::vector<std::string>> chosen_files_of(const json& request, std::span<const ChosenFiles> chosen);

// The request's body from its "postDataEntries" ("bytes", the raw bytes of a binary field, or a
// file part), the files chosen in the current document (the input chosen last at the end) and
// their reader. The bytes are moved out of request.
Result<std::string> assemble_request_body(json& request, std::span<const ChosenFiles> chosen,
                                          const ChosenFileReader& read);

}  // namespace belvanto::webview::devtools
