/*
 * On POSIX systems only, prepares a copy of the built programs that a user other than the owner
 * can run. It opens the given folder to other users and checks that every folder above it is
 * searchable by all. It then copies each program that exists into a programme subfolder, with read
 * and execute rights for everyone.
 */
#include "support/ordinary_user.h"

#ifndef _WIN32
#include <sys/stat.h>

#include <stdexcept>

#include "support/fixtures.h"

namespace fs = std::filesystem;

namespace belvanto::test {

namespace {

// Whether any user may pass through the folder (search it).
bool searchable_by_all(const fs::path& folder) {
  struct stat info {};
  return ::stat(folder.c_str(), &info) == 0 && (info.st_mode & S_IXOTH) != 0;
}

}  // namespace

fs::path shell_for_ordinary_user(const fs::path& folder) {
  const fs::path absolute = fs::absolute(folder);
  fs::permissions(absolute, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
  for (fs::path above = absolute.parent_path(); !above.empty(); above = above.parent_path()) {
    if (!searchable_by_all(above)) {
      throw std::runtime_error("other users cannot enter " + above.string() +
                               ", so the copy of the programs below it is out of their reach; let TMPDIR name a "
                               "folder they can reach");
    }
    // The parent of the root is the root itself, so without this stop the loop would never reach
    // an empty path.
    if (above == above.root_path()) break;
  }
  const fs::path programs = absolute / "programme";
  fs::create_directories(programs);
  const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec;
  fs::permissions(programs, readable);
  for (const char* name : {"belvanto-desktop", "belvanto-backend", "belvanto-browser-double"}) {
    const fs::path built = build_bin_dir() / name;
    if (!fs::exists(built)) continue;  // a build without the stand-in browser
    fs::copy_file(built, programs / name, fs::copy_options::overwrite_existing);
    // The copy's mode is set explicitly to owner-all plus read and execute for group and others,
    // rather than left as it was copied.
    fs::permissions(programs / name, readable);
  }
  return programs / "belvanto-desktop";
}

}  // namespace belvanto::test
#endif
