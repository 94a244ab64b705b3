// The engine search on Windows: BELVANTO_BROWSER, then the PATH, then the App Paths key (the
// machine's, then the user's), then Edge's install folders. Each case plants copies of the
// stand-in browser named msedge.exe in some of the places; the first in that order is found,
// and the one found in an install folder starts and answers over the pipe.
#ifdef _WIN32
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/browser_process.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/fixtures.h"

namespace belvanto::test {
namespace {

namespace fs = std::filesystem;

// The App Paths subkey for msedge.exe; RegisteredAppPath writes it under either HKEY_LOCAL_MACHINE
// or HKEY_CURRENT_USER.
constexpr const wchar_t* kAppPathsKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";

// Each place is its own bit, so a case can plant in several places at once with |, while the
// expected place is a single bit.
enum Place { kEnv = 1, kPath = 2, kMachineKey = 4, kUserKey = 8, kFolderX86 = 16, kFolder = 32 };

struct SearchCase {
  int planted;
  int expected;  // 0: nothing found
};

fs::path plant(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path copy = folder / "msedge.exe";
  fs::copy_file(build_bin_dir() / platform::executable_file_name("belvanto-browser-double"), copy,
                fs::copy_options::overwrite_existing);
  return copy;
}

class RegisteredAppPath {
 public:
  // Writes the key's default value (null value name) as REG_SZ; the byte count includes the
  // terminating wide null, e.g. a 10-character path gives (10 + 1) * 2 = 22 bytes.
  RegisteredAppPath(HKEY root, const fs::path& exe) : root_(root) {
    const std::wstring value = exe.native();
    EXPECT_EQ(RegSetKeyValueW(root_, kAppPathsKey, nullptr, REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  // Deletes the key's subtree and then the key itself, so the next case starts without it.
  ~RegisteredAppPath() { RegDeleteTreeW(root_, kAppPathsKey); RegDeleteKeyW(root_, kAppPathsKey); }
  RegisteredAppPath(const RegisteredAppPath&) = delete;
  RegisteredAppPath& operator=(const RegisteredAppPath&) = delete;

 private:
  HKEY root_;
};

TEST(BrowserSearchWin32, FirstPlaceInOrderWins) {
  // Each row plants several copies and expects the one earliest in the search order; e.g. the user
  // key, the x86 folder and the native folder together give the user key.
  const SearchCase cases[] = {
      {kEnv | kPath | kMachineKey | kFolderX86, kEnv},
      {kPath | kUserKey | kFolder, kPath},
      {kMachineKey | kUserKey | kFolderX86, kMachineKey},
      {kUserKey | kFolderX86 | kFolder, kUserKey},
      {kFolderX86 | kFolder, kFolderX86},
      {kFolder, kFolder},
      {0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("planted " + std::to_string(c.planted));
    TempDir dir;
    std::map<int, fs::path> places;
    // Both install folders end in Microsoft\Edge\Application under the fake ProgramFiles(x86) and
    // ProgramFiles roots set below.
    const std::map<int, fs::path> folders = {
        {kEnv, dir / "chosen"}, {kPath, dir / "on-path"}, {kMachineKey, dir / "machine"}, {kUserKey, dir / "user"},
        {kFolderX86, dir / "pf86" / "Microsoft" / "Edge" / "Application"},
        {kFolder, dir / "pf" / "Microsoft" / "Edge" / "Application"}};
    for (const auto& [place, folder] : folders) {
      if (c.planted & place) places[place] = plant(folder);
    }
    // An existing empty folder fills the PATH entry and the other roots that must hold no copy.
    fs::create_directories(dir / "empty");
    const std::string empty = platform::path_to_utf8(dir / "empty");
    // A null value unsets the variable, so the chosen place exists only when kEnv is planted.
    ScopedEnv chosen("BELVANTO_BROWSER", places.contains(kEnv) ? platform::path_to_utf8(places[kEnv]).c_str() : nullptr);
    // PATH holds the on-path folder, which has a copy only when kPath is planted, and the empty
    // folder.
    const std::string path = platform::path_to_utf8(dir / "on-path") + ";" + empty;
    ScopedEnv path_env("PATH", path.c_str());
    ScopedEnv x86("ProgramFiles(x86)", platform::path_to_utf8(dir / "pf86").c_str());
    ScopedEnv native("ProgramFiles", platform::path_to_utf8(dir / "pf").c_str());
    // ProgramW6432 and LOCALAPPDATA point at the empty folder, leaving the two fake ProgramFiles
    // roots as the only install roots that may hold a copy.
    ScopedEnv wide("ProgramW6432", empty.c_str());
    ScopedEnv local("LOCALAPPDATA", empty.c_str());
    // Optional, so a key is written only for a planted place and deleted when this iteration ends.
    std::optional<RegisteredAppPath> machine, user;
    if (places.contains(kMachineKey)) machine.emplace(HKEY_LOCAL_MACHINE, places[kMachineKey]);
    if (places.contains(kUserKey)) user.emplace(HKEY_CURRENT_USER, places[kUserKey]);

    const auto found = platform::find_browser_executable();
    if (c.expected == 0) {
      EXPECT_FALSE(found.has_value());
      continue;
    }
    ASSERT_TRUE(found.has_value());
    // equivalent compares the files themselves, not how the two paths are spelled.
    EXPECT_TRUE(fs::equivalent(*found, places[c.expected])) << platform::path_to_utf8(*found);
  }
}

TEST(BrowserSearchWin32, TheBrowserFoundInTheInstallFolderStartsAndAnswersOnThePipe) {
  TempDir dir;
  const fs::path planted = plant(dir / "pf86" / "Microsoft" / "Edge" / "Application");
  fs::create_directories(dir / "empty");
  const std::string empty = platform::path_to_utf8(dir / "empty");
  ScopedEnv chosen("BELVANTO_BROWSER", nullptr);
  ScopedEnv path_env("PATH", empty.c_str());
  ScopedEnv x86("ProgramFiles(x86)", platform::path_to_utf8(dir / "pf86").c_str());
  const auto found = platform::find_browser_executable();
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(fs::equivalent(*found, planted));

  // Starts the found copy in pipe mode and sends one command as JSON ended by a null byte.
  auto process = platform::BrowserProcess::start(*found, {"--remote-debugging-pipe"});
  ASSERT_TRUE(process.has_value());
  const std::string command = std::string(R"({"id":7,"method":"Browser.getVersion"})") + '\0';
  ASSERT_TRUE((*process)->write_all(command).has_value());
  std::string answer;
  char buffer[4096];
  // Reads until a null byte ends the answer; a read of zero bytes before that fails the test
  // instead of looping forever.
  while (answer.find('\0') == std::string::npos) {
    auto got = (*process)->read_some(buffer, sizeof(buffer));
    ASSERT_TRUE(got.has_value());
    ASSERT_GT(*got, 0u) << answer;
    answer.append(buffer, *got);
  }
  // Drops anything after the first message's terminator.
  answer.resize(answer.find('\0'));
  EXPECT_NE(answer.find(R"("id":7)"), std::string::npos) << answer;
  EXPECT_NE(answer.find("BrowserDouble"), std::string::npos) << answer;
  (*process)->kill();
}

}  // namespace
}  // namespace belvanto::test
#endif
