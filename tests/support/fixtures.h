#pragma once
// Real folders and files under a temporary root, removed when the fixture ends.
#include <filesystem>
#include <string>
#include <string_view>

namespace belvanto::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / std::filesystem::path(std::string(name)); }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

// Creates a symbolic link. Returns false where the platform cannot make one (Wine reports
// success for CreateSymbolicLinkW and creates nothing); the caller then skips its case.
bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link, bool to_directory);

// True when the Windows build runs under Wine, where a few calls behave unlike Windows (see the
// notes on Wine); always false on Linux.
bool running_under_wine();

// A listing of every entry below root with type, size and content, to compare a tree before
// and after an operation that must not write.
std::string snapshot_tree(const std::filesystem::path& root);

// Sets or unsets an environment variable for the life of the object, restoring it after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_value_ = false;
  std::filesystem::path::string_type old_;
};

// A folder beside the test executable (where the built shell and the stand-in backend lie).
std::filesystem::path build_bin_dir();
std::filesystem::path shell_executable();

}  // namespace belvanto::test
