// Request bodies. The browser leaves file parts out of a paused request's body (an empty
// entry in their place), so the layer answers the page's file chooser itself, remembers the
// chosen files, and puts each file's bytes back where the multipart framing names it. A file
// part it cannot fill makes the body unreadable rather than incomplete.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/fs.h"
#include "platform/save_dialog.h"
#include "webview/base64.h"
#include "webview/devtools/page_window.h"

namespace belvanto::webview::devtools {

namespace {

// The file name of the multipart part whose header ends the text so far.
std::optional<std::string> pending_file_name(const std::string& body) {
  const auto at = body.rfind("filename=\"");
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + 10;
  const auto end = body.find('"', start);
  if (end == std::string::npos) return std::nullopt;
  return body.substr(start, end - start);
}

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(platform::path_from_utf8(path), std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

void PageWindow::on_file_chooser(const json& params) {
  if (!params.contains("backendNodeId")) return;
  const bool multiple = params.value("mode", std::string()) == "selectMultiple";
  auto chosen = platform::show_open_dialog({multiple});
  if (!chosen) return;
  for (const auto& path : *chosen) {
    chosen_files_[platform::path_to_utf8(platform::path_from_utf8(path).filename())] = path;
  }
  send("DOM.setFileInputFiles", {{"files", *chosen}, {"backendNodeId", params["backendNodeId"]}});
}

Result<std::string> PageWindow::request_body(const json& request) const {
  const auto entries = request.find("postDataEntries");
  if (entries == request.end()) return fail("Anfrageinhalt fehlt");
  std::string body;
  for (const auto& entry : *entries) {
    if (entry.contains("bytes")) {
      auto bytes = base64_decode(entry["bytes"].get<std::string>());
      if (!bytes) return fail("Anfrageinhalt ist unlesbar");
      body += *bytes;
      continue;
    }
    const auto name = pending_file_name(body);
    if (!name) return fail("Dateiteil der Anfrage fehlt");
    const auto path = chosen_files_.find(*name);
    if (path == chosen_files_.end()) return fail("Dateiteil der Anfrage fehlt: " + *name);
    auto bytes = read_whole_file(path->second);
    if (!bytes) return fail("Datei der Anfrage ist nicht lesbar: " + *name);
    body += *bytes;
  }
  return body;
}

}  // namespace belvanto::webview::devtools
