// File uploads. The browser leaves file parts out of a paused request's body, so the layer
// answers the page's file chooser itself, remembers the chosen files, and fills each file part
// from them when the body is read (upload_body.h).
#include <algorithm>
#include <map>

#include "platform/error.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/save_dialog.h"
#include "webview/devtools/request_interceptor.h"

namespace belvanto::webview::devtools {

void RequestInterceptor::on_file_chooser(const json& params, AppHandle& app) {
  if (!params.contains("backendNodeId")) return;
  const bool multiple = params.value("mode", std::string()) == "selectMultiple";
  // The dialog waits on the user: every window keeps answering meanwhile. The application
  // joins its dialog runner before it is gone.
  (void)app.run_off_ui([self = shared_from_this(), &app, params, multiple](std::stop_token) {
    auto chosen = platform::show_open_dialog({multiple});
    if (!chosen) return;
    (void)app.post_to_ui([self, params, chosen = std::move(*chosen)] { self->files_chosen(params, chosen); });
  });
}

void RequestInterceptor::files_chosen(const json& params, const std::vector<std::string>& chosen) {
  if (stopped_) return;
  const long long input = params["backendNodeId"].get<long long>();
  {
    std::lock_guard lock(mutex_);
    std::erase_if(chosen_files_, [&](const ChosenFiles& files) { return files.input == input; });
    chosen_files_.push_back({input, chosen});
  }
  session_->send("DOM.setFileInputFiles", {{"files", chosen}, {"backendNodeId", params["backendNodeId"]}});
}

namespace {

std::string scratch_cause(platform::Win32Code code) {
  switch (code) {
    case platform::kErrorDiskFull:
    case platform::kErrorHandleDiskFull: return "kein Platz im Ordner für temporäre Dateien";
    case platform::kErrorAccessDenied:
    case platform::kErrorWriteProtect: return "keine Schreibrechte im Ordner für temporäre Dateien";
    default: return "der Ordner für temporäre Dateien ist nicht beschreibbar (" + platform::win32_text(code) + ")";
  }
}

}  // namespace

std::string upload_scratch_failure(platform::Win32Code code) {
  return std::string(kUploadNotStored) + scratch_cause(code) + ".";
}

Error upload_refused(UploadRefusal refusal, std::string text) {
  return Error(Error::Kind::refused, static_cast<std::int64_t>(refusal), std::move(text));
}

UploadRefusal refusal_of(const Error& error) {
  return error.kind == Error::Kind::refused ? static_cast<UploadRefusal>(error.code) : UploadRefusal::unreadable;
}

Status RequestInterceptor::take_body_room(json& request, std::shared_ptr<SpilledBodies> spilled,
                                          std::shared_ptr<ByteLease>& body_lease, std::size_t more) const {
  // Bytes that cannot be read back leave the body unreadable: the request is refused, never
  // forwarded incomplete.
  const auto put_back = [&]() -> Status {
    if (spilled && !spilled->restore(request)) return fail(upload_refused(UploadRefusal::not_stored, upload_scratch_failure(spilled->cause())));
    return {};
  };
  auto budget = session_->connection()->counted_bodies();
  if (!budget || more == 0) return put_back();
  if (!body_lease) body_lease = std::make_shared<ByteLease>();
  const std::size_t held = body_lease->held();
  if (held + more > kLargestFilePart) {
    static_cast<void>(put_back());
    return fail(upload_refused(UploadRefusal::too_large, kUploadTooLarge));
  }
  if (held == 0) {
    static_cast<void>(body_lease->join(budget->take(more)));
    return put_back();
  }
  if (auto room = budget->try_take(more)) {
    static_cast<void>(body_lease->join(std::move(room)));
    return put_back();
  }
  // The room is not free, and the request holds some: it never waits while it holds any. Its
  // bytes in memory wait on disk instead, and the whole body's room is taken at once.
  platform::Win32Code cause = 0;
  if (!spilled) spilled = SpilledBodies::open(&cause);
  if (!spilled) return fail(upload_refused(UploadRefusal::not_stored, upload_scratch_failure(cause)));
  if (const auto entries = request.find("postDataEntries"); entries != request.end() && entries->is_array()) {
    for (auto& entry : *entries) {
      auto bytes = entry.find("bytes");
      if (bytes == entry.end() || !bytes->is_string() || bytes->get_ref<const std::string&>().empty()) continue;
      if (spilled->append_value(*bytes) != SpilledBodies::Outcome::taken) {
        static_cast<void>(put_back());
        return fail(upload_refused(UploadRefusal::not_stored, upload_scratch_failure(spilled->cause())));
      }
    }
  }
  *body_lease = ByteLease();
  static_cast<void>(body_lease->join(budget->take(held + more)));
  return put_back();
}

Result<std::string> RequestInterceptor::request_body(json& request, std::shared_ptr<ByteLease>& body_lease) const {
  std::vector<ChosenFiles> chosen;
  {
    std::lock_guard lock(mutex_);
    chosen = chosen_files_;
  }
  // Each chosen file is opened once, before its room is taken: its size is the open file's
  // (a link counts as the file it leads to), and the bytes read later are the same file's.
  ASSIGN_OR_RETURN(const auto paths, chosen_files_of(request, chosen));
  std::map<std::string, platform::OpenedFile> opened;
  std::size_t files = 0;
  for (const auto& path : paths) {
    auto it = opened.find(path);
    if (it == opened.end()) {
      auto file = platform::open_file_to_read(platform::path_from_utf8(path));
      if (!file) {
        return fail("Datei der Anfrage ist nicht lesbar: " + platform::path_to_utf8(platform::path_from_utf8(path).filename()) +
                    " (" + platform::win32_text(file.error().code) + ")");
      }
      it = opened.emplace(path, std::move(*file)).first;
    }
    // A file larger than the largest body is refused before a byte of it is read.
    if (it->second.size > kLargestFilePart || files + it->second.size > kLargestFilePart) return fail(upload_refused(UploadRefusal::too_large, kUploadTooLarge));
    files += static_cast<std::size_t>(it->second.size);
  }
  // The whole body's room at once: the message's, which it holds, and the files'.
  TRY(take_body_room(request, nullptr, body_lease, files));
  return assemble_request_body(request, chosen, [&](const std::string& path) -> Result<std::string> {
    const auto it = opened.find(path);
    if (it == opened.end()) return fail("Datei fehlt");
    auto read = platform::read_opened_file(it->second);
    if (!read) {
      return fail(read.error().code == platform::kErrorFileInvalid ? std::string("Datei hat sich geändert")
                                                                    : platform::win32_text(read.error().code));
    }
    return std::move(*read);
  });
}

}  // namespace belvanto::webview::devtools
