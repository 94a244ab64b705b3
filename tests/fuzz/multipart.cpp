// The body of a paused upload request: the post data entries put together, each file part
// filled from the chosen file that the multipart framing before it names; the files it reads
// are those found before (chosen_files_of).
//
// Input: entries separated by NUL bytes. An empty entry is a file part (the browser's empty
// entry); one that starts with "~" carries the rest as its "bytes" text unchanged (Base64 or
// not), one that starts with "#" has a number as its "bytes"; any other entry is sent as the
// Base64 form of its bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "webview/devtools/upload_body.h"

namespace devtools = belvanto::webview::devtools;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  devtools::json entries = devtools::json::array();
  std::size_t start = 0;
  while (start <= input.size()) {
    const auto end = std::min(input.find('\0', start), input.size());
    const std::string_view entry = input.substr(start, end - start);
    if (entry.empty()) {
      entries.push_back(devtools::json::object());
    } else if (entry.front() == '#') {
      entries.push_back({{"bytes", entry.size()}});
    } else if (entry.front() == '~') {
      entries.push_back({{"bytes", std::string(entry.substr(1))}});
    } else {
      entries.push_back({{"bytes", std::string(entry)}});
    }
    start = end + 1;
  }
  devtools::json request = {{"postDataEntries", entries}};
  static const std::vector<devtools::ChosenFiles> kChosen = {
      {7, {"/home/anna/Belege/report.pdf", "/home/anna/Archiv/report.pdf", "/home/anna/quote\"d.txt"}},
      {9, {"/srv/scan/line\nbreak.png", "/srv/scan/unreadable.bin", "/srv/scan/report.pdf"}},
  };
  std::vector<std::string> read_paths;
  const devtools::ChosenFileReader read = [&](const std::string& path) -> belvanto::Result<std::string> {
    read_paths.push_back(path);
    if (path.ends_with("unreadable.bin")) return belvanto::fail("nicht lesbar");
    return "<" + path + ">";
  };
  // The files a body names, found before any is read, are the ones its assembly reads.
  const auto listed = devtools::chosen_files_of(request, kChosen);
  const auto body = devtools::assemble_request_body(request, kChosen, read);
  if (body && (!listed || *listed != read_paths)) __builtin_trap();
  return 0;
}
