/*
 * Test fixtures that work on the real file system and the process environment. They provide a
 * uniquely named temporary folder that is removed when the object ends, and whole-file read and
 * write helpers. There is a symbolic-link maker that checks its own result, and a sorted text
 * snapshot of a tree. A guard sets an environment variable and restores it, and two functions give
 * the paths of built programs beside the test executable. TempDir and ScopedEnv undo their change
 * in their destructors, so each object's lifetime bounds that change.
 */
#include "support/fixtures.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "platform/env.h"
#include "platform/fs.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace belvanto::test {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  const auto base = fs::temp_directory_path();
  // Tries names until one can be created: the counter keeps names within one process distinct, and
  // the random number keeps test processes running at the same time apart.
  for (;;) {
    const std::string name = "belvanto-test-" + std::to_string(rd()) + "-" + std::to_string(counter++);
    std::error_code ec;
    if (fs::create_directory(base / name, ec)) {
      path_ = base / name;
      break;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Gives the owner full rights on the root again in case a test removed them, so remove_all can
  // list and delete the entries. Errors are swallowed so the destructor does not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool make_symlink(const fs::path& target, const fs::path& link, bool to_directory) {
  std::error_code ec;
  if (to_directory) {
    fs::create_directory_symlink(target, link, ec);
  } else {
    fs::create_symlink(target, link, ec);
  }
  if (ec) return false;
  const auto meta = platform::metadata_nofollow(link);
  return meta && meta->is_link;
}

bool running_under_wine() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::string snapshot_tree(const fs::path& root) {
  // The map orders entries by relative path, so two snapshots of the same tree compare equal
  // whatever order the walk takes. Each line reads like "a/b.txt=file:hi:<ticks>".
  std::map<std::string, std::string> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    const std::string rel = platform::path_to_utf8(fs::relative(p, root));
    std::string desc;
    // This is checked before is_directory, which follows the link.
    if (it->is_symlink()) {
      desc = "link";
    } else if (it->is_directory()) {
      desc = "dir";
    } else {
      desc = "file:" + read_file(p);
    }
    std::error_code time_ec;
    const auto stamp = fs::last_write_time(p, time_ec);
    desc += ":" + std::to_string(stamp.time_since_epoch().count());
    entries[rel] = desc;
  }
  std::string out;
  for (const auto& [k, v] : entries) out += k + "=" + v + "\n";
  return out;
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const auto old = platform::env_get(name_)) {
    had_value_ = true;
    old_ = old->native;
  }
  if (value == nullptr) {
    platform::env_unset(name_);
  } else {
    platform::env_set(name_, value);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_value_) {
    platform::env_set_native(name_, old_);
  } else {
    platform::env_unset(name_);
  }
}

fs::path build_bin_dir() { return platform::executable_path().parent_path(); }

fs::path shell_executable() {
#ifdef _WIN32
  return build_bin_dir() / "belvanto-desktop.exe";
#else
  return build_bin_dir() / "belvanto-desktop";
#endif
}

}  // namespace belvanto::test
