/*
 * Sets up the backend that the launch tests start, and reads back what it saw. make_program_folder
 * places this executable in a folder twice: once under its own name and once under the backend's
 * name. Run as the backend, backend_recorder writes its arguments, chosen environment variables,
 * stderr and descriptor state, and stdin to the file named by BELVANTO_TEST_RECORD. Only then does
 * it print its ready line, and it exits or stays according to BELVANTO_TEST_BACKEND_MODE.
 * parse_lines turns such key=value text, and the helper's stdout, back into a map.
 */
#include "backend_process_helpers.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <thread>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/fixtures.h"
#include "support/helpers.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace belvanto::test {

namespace {

// Each name is recorded as "env.NAME", with "<absent>" when unset. BELVANTO_UNRELATED is here to
// show that variables the launch does not own pass through.
constexpr const char* kRecordedVariables[] = {
    "BELVANTO_HOME",          "BELVANTO_TENANT_ID",          "BELVANTO_FOLDER_PICKER_OWNER_TITLE",
    "BELVANTO_INSTANCE_ID",   "BELVANTO_INSTANCE_TOKEN",     "BELVANTO_SESSION_SECRET",
    "BELVANTO_MM_ACTIVE",     "BELVANTO_TENANT_NAME",        "BELVANTO_TENANT_COLOR",
    "BELVANTO_SMOKE_CONTEXT", "BELVANTO_COORDINATION_REQUIRED", "BELVANTO_UNRELATED",
};

// On Windows a character device counts as the null device. Elsewhere stderr must be a character
// device with the same device number as /dev/null.
bool stderr_is_null_device() {
#ifdef _WIN32
  return GetFileType(GetStdHandle(STD_ERROR_HANDLE)) == FILE_TYPE_CHAR;
#else
  struct stat err {}, null {};
  return ::fstat(2, &err) == 0 && ::stat("/dev/null", &null) == 0 && err.st_rdev == null.st_rdev &&
         S_ISCHR(err.st_mode);
#endif
}

// Reads until EOF, so it returns only after the launcher closes or drops its write end of the
// pipe.
std::string read_all_stdin() {
#ifdef _WIN32
  // Binary mode keeps a release byte from being changed by text translation.
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  std::string in;
  char buffer[256];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
    if (n == 0) break;
    in.append(buffer, n);
  }
  return in;
}

}  // namespace

// Lists the open descriptors in ascending order, such as "0,1,2". It skips the descriptor the
// directory listing itself uses and returns "n/a" where /proc is missing.
std::string open_descriptors() {
#ifdef _WIN32
  return "n/a";
#else
  std::string out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "n/a";
  const int own = ::dirfd(dir);
  std::vector<int> fds;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  for (const int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
  return out;
#endif
}

ProgramFolder make_program_folder(const fs::path& folder, bool with_backend) {
  ProgramFolder out;
  out.folder = folder;
  fs::create_directories(folder);
  const fs::path self = platform::executable_path();
  out.tests = folder / self.filename();
  out.backend = folder / platform::path_from_utf8(platform::executable_file_name("belvanto-backend"));
  // An existing file is left as it is. A hard link is tried first, and a copy is made only if
  // linking fails.
  const auto place = [&self](const fs::path& to) {
    std::error_code ec;
    if (fs::exists(to, ec)) return;
    fs::create_hard_link(self, to, ec);
    if (ec) fs::copy_file(self, to, fs::copy_options::overwrite_existing);
  };
  place(out.tests);
  if (with_backend) place(out.backend);
  return out;
}

// Lines without '=' are skipped, and a trailing '\r' is dropped. A later duplicate key overwrites
// an earlier one, and the value keeps any further '=' signs.
std::map<std::string, std::string> parse_lines(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

}  // namespace belvanto::test

BELVANTO_TEST_HELPER(backend_recorder) {
  using namespace belvanto;
  std::string record;
  std::string all_args;
  for (const auto& a : args) all_args += (all_args.empty() ? "" : " ") + a;
  record += "args=" + all_args + "\n";
  for (const char* name : belvanto::test::kRecordedVariables) {
    const auto value = platform::env_get(name);
    record += std::string("env.") + name + "=" + (value ? value->utf8.value_or("<not unicode>") : "<absent>") + "\n";
  }
  record += std::string("stderr_null=") + (belvanto::test::stderr_is_null_device() ? "1" : "0") + "\n";
  record += "fds=" + belvanto::test::open_descriptors() + "\n";
  const std::string input = belvanto::test::read_all_stdin();
  record += "stdin=" + input + "\n";
  record += "stdin_size=" + std::to_string(input.size()) + "\n";
  // The record is written to "<target>.part" and then renamed, so a waiting test never reads a
  // half-written file.
  if (const auto path = platform::env_get("BELVANTO_TEST_RECORD"); path && path->utf8) {
    const fs::path target = platform::path_from_utf8(*path->utf8);
    fs::path temp = target;
    temp += ".part";
    belvanto::test::write_file(temp, record);
    fs::rename(temp, target);
  }
  // Only after the record is complete: whoever reads this line may end the backend at once.
  std::fputs("BELVANTO_TEST_BACKEND_UP\n", stdout);
  std::fflush(stdout);
  const auto mode = platform::env_get("BELVANTO_TEST_BACKEND_MODE");
  // Any mode other than "exit" keeps the backend running until someone kills it.
  if (mode && mode->utf8 == "exit") return 0;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
