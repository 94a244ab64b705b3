#include "webview/devtools/upload_body.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>

#include "platform/fs.h"

namespace belvanto::webview::devtools {

namespace {

// A file name as the browser writes it into a multipart head: quote, carriage return and line
// feed percent-encoded, everything else as it is.
std::string multipart_file_name(const std::string& name) {
  std::string out;
  for (const char c : name) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The file name of the multipart part whose head ends the framing: the text since the last
// file part. The bytes of a file filled in before never name the next one, and the search
// stays within the framing however many files the body holds.
std::optional<std::string> pending_file_name(std::string_view framing) {
  const auto at = framing.rfind("filename=\"");
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + 10;
  const auto end = framing.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(framing.substr(start, end - start));
}

// The chosen file that the index-th file part of that name stands for. Files of one name chosen
// in one input come in the order they were chosen; files of one name in several inputs cannot
// be told apart.
Result<std::string> chosen_path(const std::string& name, std::size_t index, std::span<const ChosenFiles> chosen) {
  std::vector<const ChosenFiles*> inputs;
  std::vector<std::string> paths;
  for (const auto& files : chosen) {
    for (const auto& path : files.paths) {
      if (multipart_file_name(platform::path_to_utf8(platform::path_from_utf8(path).filename())) != name) continue;
      if (inputs.empty() || inputs.back() != &files) inputs.push_back(&files);
      paths.push_back(path);
    }
  }
  if (paths.empty()) return fail("Dateiteil der Anfrage fehlt: " + name);
  if (std::all_of(paths.begin(), paths.end(), [&](const std::string& p) { return p == paths.front(); })) return paths.front();
  if (inputs.size() == 1 && index < paths.size()) return paths[index];
  return fail("Mehrere gewählte Dateien tragen den Namen " + name);
}

// The framing since the last file part that the name of the next one is looked for in: its
// multipart head lies at its end, and a file name is far shorter than this.
constexpr std::size_t kFramingTail = 65536;

}  // namespace

Result<std::vector<std::string>> chosen_files_of(const json& request, std::span<const ChosenFiles> chosen) {
  const auto entries = request.find("postDataEntries");
  if (entries == request.end()) return fail("Anfrageinhalt fehlt");
  std::vector<std::string> files;
  std::string framing;
  std::map<std::string, std::size_t> parts_of_name;
  for (const auto& entry : *entries) {
    if (entry.contains("bytes")) {
      const auto& bytes = entry["bytes"];
      if (!bytes.is_string()) continue;  // bytes that wait on disk: no file part lies in them
      const auto& text = bytes.get_ref<const std::string&>();
      framing.append(text.size() > kFramingTail ? std::string_view(text).substr(text.size() - kFramingTail) : std::string_view(text));
      if (framing.size() > kFramingTail) framing.erase(0, framing.size() - kFramingTail);
      continue;
    }
    const auto name = pending_file_name(framing);
    if (!name) return fail("Dateiteil der Anfrage fehlt");
    ASSIGN_OR_RETURN(auto path, chosen_path(*name, parts_of_name[*name]++, chosen));
    files.push_back(std::move(path));
    framing.clear();
  }
  return files;
}

Result<std::string> assemble_request_body(json& request, std::span<const ChosenFiles> chosen,
                                          const ChosenFileReader& read) {
  const auto entries = request.find("postDataEntries");
  if (entries == request.end()) return fail("Anfrageinhalt fehlt");
  std::string body;
  std::size_t framing_from = 0;  // where the bytes after the last file part begin
  std::map<std::string, std::size_t> parts_of_name;  // file parts of each name so far
  for (auto& entry : *entries) {
    if (entry.contains("bytes")) {
      auto& bytes = entry["bytes"];
      if (!bytes.is_string()) return fail("Anfrageinhalt ist unlesbar");
      if (body.empty()) {
        body = std::move(bytes.get_ref<std::string&>());  // a body of one entry is not copied again
      } else {
        body += bytes.get_ref<const std::string&>();
      }
      continue;
    }
    const auto name = pending_file_name(std::string_view(body).substr(framing_from));
    if (!name) return fail("Dateiteil der Anfrage fehlt");
    const std::size_t index = parts_of_name[*name]++;
    ASSIGN_OR_RETURN(const std::string path, chosen_path(*name, index, chosen));
    auto bytes = read(path);
    if (!bytes) return fail("Datei der Anfrage ist nicht lesbar: " + *name + " (" + bytes.error().text + ")");
    body += *bytes;
    framing_from = body.size();
  }
  return body;
}

}  // namespace belvanto::webview::devtools
