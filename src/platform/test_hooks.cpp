/*
 * Keeps the in-process hook functions in one process-wide table guarded by a mutex. Each hooked_*
 * service first asks its slot, then falls back to environment variables that log the request to a
 * file and script the answer. With neither, it returns nothing, so the caller runs the real
 * service. Setters replace a slot under the lock, and readers copy the function out before calling
 * it.
 */
#include "platform/test_hooks.h"

#if !BELVANTO_TEST_HOOKS
#error "test hooks are built only with BELVANTO_TEST_HOOKS"
#endif

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/message_box.h"

namespace belvanto::platform {

namespace {

// One mutex guards all four slots together.
struct Hooks {
  std::mutex mutex;
  MessageBoxHook message_box;
  SaveDialogHook save_dialog;
  OpenDialogHook open_dialog;
  OpenUrlHook open_url;
};

// A function-local static is built on first use, with thread-safe initialisation, whichever hook
// is touched first.
Hooks& hooks() {
  static Hooks slots;
  return slots;
}

// Returns a copy, so the lock is already released when the caller runs the hook. A hook that sets
// another hook therefore does not deadlock on the non-recursive mutex.
template <typename Hook>
Hook current(Hook Hooks::*slot) {
  Hooks& all = hooks();
  std::lock_guard lock(all.mutex);
  return all.*slot;
}

template <typename Hook>
void replace(Hook Hooks::*slot, Hook hook) {
  Hooks& all = hooks();
  std::lock_guard lock(all.mutex);
  all.*slot = std::move(hook);
}

// An unset variable, one without a UTF-8 value and an empty one all count as no answer.
std::optional<std::string> env_answer(std::string_view name) {
  auto value = env_get(name);
  if (!value || !value->utf8 || value->utf8->empty()) return std::nullopt;
  return *value->utf8;
}

// The answer of the process's n-th box: the n-th of the comma-separated values, the last one
// for every further box.
int message_box_answer() {
  // The counter is process-wide and advances even when the chosen value fails to parse.
  static std::mutex mutex;
  static std::size_t boxes_shown = 0;
  const auto answer = env_get("BELVANTO_TEST_MESSAGE_BOX_ANSWER");
  if (!answer || !answer->utf8) return kIdCancel;
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex);
    // The index is taken under the lock, so boxes shown concurrently get distinct positions in the
    // list.
    index = boxes_shown++;
  }
  const std::string& values = *answer->utf8;
  std::size_t begin = 0;
  // Skips index commas and stops early when the list runs out, leaving begin on the last value.
  // With "1,6", the third box gets index 2: the first comma moves begin to 2, then no comma is
  // found, so it answers 6.
  for (std::size_t i = 0; i < index; ++i) {
    const auto comma = values.find(',', begin);
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  const auto end = values.find(',', begin);
  // When there is no further comma, npos as the length takes the rest of the string; a value that
  // is not a number gives IDCANCEL.
  const auto value = parse_unsigned_decimal(values.substr(begin, end == std::string::npos ? end : end - begin), 0x7FFFFFFF, false);
  return value ? static_cast<int>(*value) : kIdCancel;
}

}  // namespace

void set_message_box_hook(MessageBoxHook hook) { replace(&Hooks::message_box, std::move(hook)); }
void set_save_dialog_hook(SaveDialogHook hook) { replace(&Hooks::save_dialog, std::move(hook)); }
void set_open_dialog_hook(OpenDialogHook hook) { replace(&Hooks::open_dialog, std::move(hook)); }
void set_open_url_hook(OpenUrlHook hook) { replace(&Hooks::open_url, std::move(hook)); }

std::optional<int> hooked_message_box(const std::string& caption, const std::string& text, unsigned flags) {
  // Without a log file the answer variable alone has no effect, and the real box is shown.
  if (auto hook = current(&Hooks::message_box)) return hook(caption, text, flags);
  const auto log = env_get("BELVANTO_TEST_MESSAGE_BOX_LOG");
  if (!log || log->native.empty()) return std::nullopt;
  const nlohmann::json line = {{"caption", caption}, {"text", text}, {"flags", flags}};
  {
    // The inner scope closes the file before the answer is worked out. A file that cannot be
    // opened is skipped silently.
    std::ofstream out(std::filesystem::path(log->native), std::ios::binary | std::ios::app);
    out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }
  return message_box_answer();
}

std::optional<std::optional<std::string>> hooked_save_dialog(const SaveDialogRequest& request) {
  if (auto hook = current(&Hooks::save_dialog)) return hook(request);
  auto answer = env_answer("BELVANTO_TEST_SAVE_DIALOG");
  // The log is written only for dialogs this hook answers, so an unset answer logs nothing.
  if (!answer) return std::nullopt;
  if (const auto log = env_get("BELVANTO_TEST_SAVE_DIALOG_LOG"); log && !log->native.empty()) {
    nlohmann::json filters = nlohmann::json::array();
    for (const auto& filter : request.filters) filters.push_back({filter.name, filter.pattern});
    const nlohmann::json line = {
        {"title", request.title},
        {"file_name", request.file_name},
        {"initial_folder", request.initial_folder ? nlohmann::json(*request.initial_folder) : nlohmann::json()},
        {"filters", filters},
        {"default_extension", request.default_extension ? nlohmann::json(*request.default_extension) : nlohmann::json()}};
    // A static mutex serialises appends from several threads to the same log.
    static std::mutex file_mutex;
    std::lock_guard lock(file_mutex);
    std::ofstream out(std::filesystem::path(log->native), std::ios::binary | std::ios::app);
    out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }
  if (const auto delay = env_answer("BELVANTO_TEST_SAVE_DIALOG_DELAY_MS")) {
    // A delay that is not a number reads as 0, so there is no wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(delay->c_str(), nullptr, 10)));
  }
  // An empty inner optional means the hook answered with a cancel, unlike the outer nothing, which
  // means no hook.
  if (*answer == "cancel") return std::optional<std::string>{};
  if (*answer == "accept") return std::optional<std::string>(request.file_name);
  return std::optional<std::string>(std::move(*answer));
}

std::optional<std::optional<std::vector<std::string>>> hooked_open_dialog(const OpenDialogRequest& request) {
  if (auto hook = current(&Hooks::open_dialog)) return hook(request);
  auto answer = env_answer("BELVANTO_TEST_OPEN_FILES");
  if (!answer) return std::nullopt;
  if (*answer == "cancel") return std::optional<std::vector<std::string>>{};
  std::vector<std::string> files;
  std::size_t start = 0;
  // Splits on line feeds and skips empty pieces: "a\n\nb\n" gives [a, b]. The trailing feed leads
  // to one last, empty piece that is dropped. An answer of only feeds yields an empty list, not a
  // cancel.
  while (start <= answer->size()) {
    const auto end = answer->find('\n', start);
    std::string file = answer->substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!file.empty()) files.push_back(std::move(file));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::optional<std::vector<std::string>>(std::move(files));
}

bool hooked_open_url(const std::string& url) {
  // A set hook always counts as having taken the address, whatever it does with it.
  if (auto hook = current(&Hooks::open_url)) {
    hook(url);
    return true;
  }
  const auto log = env_get("BELVANTO_TEST_OPEN_URL_LOG");
  // With neither a hook nor a log, false lets the real opening go ahead. Once a log is named, the
  // address counts as taken even if the file cannot be opened.
  if (!log || log->native.empty()) return false;
  static std::mutex file_mutex;
  std::lock_guard lock(file_mutex);
  std::ofstream out(std::filesystem::path(log->native), std::ios::binary | std::ios::app);
  out << url << '\n';
  return true;
}

}  // namespace belvanto::platform
