#pragma once
// The ordinary user that the tests needing one run as, from a test run as root: the user the
// test script makes for them (named by BELVANTO_TEST_USER, with a home of its own), else
// "nobody".
#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace belvanto::test {

struct OrdinaryUser {
  uid_t uid = 65534;
  gid_t gid = 65534;
  std::string name = "nobody";
};

inline OrdinaryUser ordinary_user() {
  const char* named = std::getenv("BELVANTO_TEST_USER");
  const passwd* entry = ::getpwnam(named != nullptr && *named != '\0' ? named : "nobody");
  if (entry == nullptr) return {};
  return {entry->pw_uid, entry->pw_gid, entry->pw_name};
}

// Becomes the ordinary user for good: its user and group, no further groups. False when the
// switch failed (only root may make it).
inline bool become_ordinary_user() {
  const OrdinaryUser user = ordinary_user();
  return ::setgroups(0, nullptr) == 0 && ::setresgid(user.gid, user.gid, user.gid) == 0 &&
         ::setresuid(user.uid, user.uid, user.uid) == 0;
}

// The built programs an ordinary user's run starts (the shell, the stand-in backend beside it,
// the stand-in browser), copied into `folder`/programme, which every user may enter and read:
// the build itself may lie where only its owner can go (a clone under /root, a folder made
// with mktemp -d). `folder` is made searchable for every user; every folder above it must be
// so already (the system's temporary folder is), else this throws and names the folder that
// is not. Returns the copy of the shell, which finds the backend's copy beside it.
std::filesystem::path shell_for_ordinary_user(const std::filesystem::path& folder);

}  // namespace belvanto::test
#endif
