#pragma once
// The ordinary user that the tests needing one run as, from a test run as root: the user the
// test script makes for them (named by BELVANTO_TEST_USER, with a home of its own), else
// "nobody".
#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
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

}  // namespace belvanto::test
#endif
