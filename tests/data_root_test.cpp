// The data root, tenant folder names, the canonical tenant home, atomic replacement and the
// coordination test, against real folders under a temporary data root.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "platform/env.h"
#include "platform/fs.h"
#include "records/data_root.h"
#include "support/fixtures.h"

namespace belvanto {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

struct FolderCase {
  const char* id;
  const char* folder;  // nullptr when the id fails
  const char* error;
};

TEST(TenantFolderPath, IdGrammarAndFolderNames) {
  const FolderCase cases[] = {
      {"M1", "Belvanto", nullptr},
      {"M2", "Belvanto_M2", nullptr},
      {"M10", "Belvanto_M10", nullptr},
      {"M4294967295", "Belvanto_M4294967295", nullptr},
      {"M4294967296", nullptr, "Mandanten-ID ist zu gross"},
      {"M99999999999999999999", nullptr, "Mandanten-ID ist zu gross"},
      {"M", nullptr, "Mandanten-ID ist ungueltig"},
      {"M0", nullptr, "Mandanten-ID ist ungueltig"},
      {"M00", nullptr, "Mandanten-ID ist ungueltig"},
      {"M01", nullptr, "Mandanten-ID ist ungueltig"},
      {"M1a", nullptr, "Mandanten-ID ist ungueltig"},
      {"M+1", nullptr, "Mandanten-ID ist ungueltig"},
      {"M-1", nullptr, "Mandanten-ID ist ungueltig"},
      {"M 1", nullptr, "Mandanten-ID ist ungueltig"},
      {"M1 ", nullptr, "Mandanten-ID ist ungueltig"},
      {"M\xD9\xA1", nullptr, "Mandanten-ID ist ungueltig"},  // an Arabic-Indic digit one
      {"", nullptr, "Mandanten-ID muss mit M beginnen"},
      {"m1", nullptr, "Mandanten-ID muss mit M beginnen"},
      {"X1", nullptr, "Mandanten-ID muss mit M beginnen"},
      {"1", nullptr, "Mandanten-ID muss mit M beginnen"},
      {" M1", nullptr, "Mandanten-ID muss mit M beginnen"},
  };
  const fs::path base = platform::path_from_utf8("basis");
  for (const auto& c : cases) {
    const auto result = tenant_folder_path(base, c.id);
    if (c.folder != nullptr) {
      ASSERT_TRUE(result.has_value()) << c.id << ": " << result.error().text;
#ifdef _WIN32
      EXPECT_EQ(platform::path_to_utf8(*result), std::string("basis\\") + c.folder) << c.id;
#else
      EXPECT_EQ(platform::path_to_utf8(*result), std::string("basis/") + c.folder) << c.id;
#endif
    } else {
      ASSERT_FALSE(result.has_value()) << c.id;
      EXPECT_EQ(result.error().text, c.error) << c.id;
    }
  }
}

TEST(TenantFolderPath, CheckOnlyWithDotBase) {
  EXPECT_TRUE(tenant_folder_path(".", "M7").has_value());
  EXPECT_EQ(tenant_folder_path(".", "M07").error().text, "Mandanten-ID ist ungueltig");
}

struct DataRootCase {
  const char* name;
  bool set;
  fs::path::string_type value;
  fs::path::string_type expected;
};

TEST(MachineDataRoot, JoinsNorvaneToProgramData) {
  const DataRootCase cases[] = {
#ifdef _WIN32
      {"unset", false, L"", L"C:/ProgramData\\Norvane"},
      {"trailing backslash", true, L"D:\\Daten\\", L"D:\\Daten\\Norvane"},
      {"trailing slash", true, L"D:/Daten/", L"D:/Daten/Norvane"},
      {"plain", true, L"C:\\ProgramData", L"C:\\ProgramData\\Norvane"},
      {"bare drive letter", true, L"D:", L"D:Norvane"},
      {"not trimmed", true, L" C:\\Daten ", L" C:\\Daten \\Norvane"},
      {"relative, unchecked", true, L"Daten", L"Daten\\Norvane"},
      {"invalid Unicode kept", true, std::wstring(L"C:\\D") + wchar_t(0xD800), std::wstring(L"C:\\D") + wchar_t(0xD800) + L"\\Norvane"},
#else
      {"unset", false, "", "/var/lib/Norvane"},
      {"trailing slash", true, "/srv/daten/", "/srv/daten/Norvane"},
      {"plain", true, "/srv/daten", "/srv/daten/Norvane"},
      {"not trimmed", true, " /srv/daten ", " /srv/daten /Norvane"},
      {"relative, unchecked", true, "daten", "daten/Norvane"},
      {"invalid Unicode kept", true, "/srv/\xFF", "/srv/\xFF/Norvane"},
#endif
  };
  for (const auto& c : cases) {
    ScopedEnv guard("PROGRAMDATA", nullptr);
    if (c.set) platform::env_set_native("PROGRAMDATA", c.value);
    EXPECT_TRUE(machine_data_root().native() == c.expected) << c.name << ": " << platform::path_to_utf8(machine_data_root());
  }
}

TEST(MachineDataRoot, TenantRootLiesDirectlyInTheDataRoot) {
  TempDir dir;
  ScopedEnv guard("PROGRAMDATA", platform::path_to_utf8(dir.path()).c_str());
  EXPECT_EQ(*tenant_root_path("M1"), dir.path() / "Norvane" / "Belvanto");
  EXPECT_EQ(*tenant_root_path("M3"), dir.path() / "Norvane" / "Belvanto_M3");
  EXPECT_EQ(tenant_root_path("M0").error().text, "Mandanten-ID ist ungueltig");
  EXPECT_FALSE(fs::exists(dir.path() / "Norvane"));  // nothing is created
}

TEST(StripExtendedLengthPrefix, PlainDriveLetterOrUncForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"\\\\?\\C:\\ProgramData\\Norvane\\Belvanto", "C:\\ProgramData\\Norvane\\Belvanto"},
      {"\\\\?\\UNC\\server\\share\\Mandant", "\\\\server\\share\\Mandant"},
      {"\\\\?\\unc\\server\\share", "unc\\server\\share"},  // only "UNC" in upper case is the UNC form
      {"\\\\?\\UNC", "UNC"},
      {"D:\\Mandant", "D:\\Mandant"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"/var/lib/Norvane/Belvanto", "/var/lib/Norvane/Belvanto"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_extended_length_prefix(in), out) << in;
}

TEST(ResolveTenantRoot, MissingFolderIsUnreachable) {
  TempDir dir;
  EXPECT_EQ(resolve_tenant_root(dir / "fehlt").error().text, "Mandantenroot ist nicht erreichbar");
  EXPECT_EQ(resolve_tenant_root(dir / "fehlt" / "tiefer").error().text, "Mandantenroot ist nicht erreichbar");
}

TEST(ResolveTenantRoot, LocalFolderGivesPlainFinalPath) {
  TempDir dir;
  fs::create_directories(dir / "Norvane" / "Belvanto");
  const auto root = resolve_tenant_root(dir / "Norvane" / "Belvanto");
  ASSERT_TRUE(root.has_value()) << root.error().text;
  EXPECT_FALSE(root->starts_with("\\\\?\\")) << *root;
  EXPECT_TRUE(root->ends_with("Belvanto")) << *root;
  // The plain form names the same folder and is already canonical.
  EXPECT_EQ(resolve_tenant_root(platform::path_from_utf8(*root)), *root);
#ifdef _WIN32
  EXPECT_EQ((*root)[1], ':') << *root;
#else
  EXPECT_EQ(*root, fs::canonical(dir / "Norvane" / "Belvanto").native());
#endif
}

TEST(ResolveTenantRoot, LinksAreFollowedToTheirTarget) {
  TempDir dir;
  fs::create_directories(dir / "ziel" / "Mandant");
  if (!test::make_symlink(dir / "ziel" / "Mandant", dir / "Belvanto", true)) {
    GTEST_SKIP() << "symbolic links cannot be created here (Wine creates none from Windows code)";
  }
  const auto via_link = resolve_tenant_root(dir / "Belvanto");
  const auto direct = resolve_tenant_root(dir / "ziel" / "Mandant");
  ASSERT_TRUE(via_link.has_value());
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(*via_link, *direct);

  fs::remove_all(dir / "ziel");
  EXPECT_EQ(resolve_tenant_root(dir / "Belvanto").error().text, "Mandantenroot ist nicht erreichbar");  // dangling
}

class ReplaceFileAtomically : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path replacement = dir / "neu.tmp";
  fs::path target = dir / "ziel.json";
};

TEST_F(ReplaceFileAtomically, MovesIntoPlaceWhenTargetIsMissing) {
  test::write_file(replacement, "neu");
  ASSERT_TRUE(replace_file_atomically(replacement, target).has_value());
  EXPECT_EQ(test::read_file(target), "neu");
  EXPECT_FALSE(fs::exists(replacement));
}

TEST_F(ReplaceFileAtomically, ReplacesAnExistingTarget) {
  test::write_file(target, "alt und laenger");
  test::write_file(replacement, "neu");
  ASSERT_TRUE(replace_file_atomically(replacement, target).has_value());
  EXPECT_EQ(test::read_file(target), "neu");
  EXPECT_FALSE(fs::exists(replacement));
}

TEST_F(ReplaceFileAtomically, FailuresNameTheirCodeAndRemoveNothing) {
  struct Case {
    const char* name;
    bool replacement_exists;
    bool target_is_file;
    bool target_is_folder;
    const char* expected;
  };
  const Case cases[] = {
      // MoveFileExW: the replacement is missing and so is the target.
      {"nothing there", false, false, false, "Datei kann nicht atomar ersetzt werden (Win32 2)"},
      // ReplaceFileW onto an existing target whose replacement is missing.
      {"replacement missing", false, true, false, nullptr},
      // ReplaceFileW onto a folder.
      {"target is a folder", true, false, true, "Datei kann nicht atomar ersetzt werden (Win32 5)"},
  };
  for (const auto& c : cases) {
    if (c.target_is_folder && test::running_under_wine()) {
      std::cout << "[ SKIPPED ROW ] " << c.name << ": Wine's ReplaceFileW replaces an empty folder, which Windows refuses\n";
      continue;
    }
    TempDir d;
    const fs::path r = d / "neu.tmp";
    const fs::path t = d / "ziel";
    if (c.replacement_exists) test::write_file(r, "neu");
    if (c.target_is_file) test::write_file(t, "alt");
    if (c.target_is_folder) fs::create_directory(t);
    const std::string before = test::snapshot_tree(d.path());
    const auto result = replace_file_atomically(r, t);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_TRUE(result.error().text.starts_with("Datei kann nicht atomar ersetzt werden (Win32 ")) << result.error().text;
    EXPECT_TRUE(result.error().text.ends_with(")")) << result.error().text;
    if (c.expected != nullptr) {
      EXPECT_EQ(result.error().text, c.expected) << c.name;
    }
    EXPECT_EQ(test::snapshot_tree(d.path()), before) << c.name;
  }
}

// The coordination test reads PROGRAMDATA; every case builds its own data root.
class CoordinationInstalled : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv program_data{"PROGRAMDATA", platform::path_to_utf8(dir.path()).c_str()};
  fs::path folder = dir / "Norvane" / "MultiMandant";

  void make_complete() {
    fs::create_directories(folder);
    test::write_file(folder / "coordination.lock", "");
    test::write_file(folder / "writers.lock", "");
  }
};

TEST_F(CoordinationInstalled, TrueOnlyForARealFolderWithBothLockFiles) {
  EXPECT_FALSE(coordination_installed()) << "folder missing";
  fs::create_directories(folder.parent_path());
  test::write_file(folder, "");
  EXPECT_FALSE(coordination_installed()) << "folder is a file";
  fs::remove(folder);
  make_complete();
  EXPECT_TRUE(coordination_installed()) << "complete";

  for (const char* lock : {"coordination.lock", "writers.lock"}) {
    fs::remove(folder / lock);
    EXPECT_FALSE(coordination_installed()) << lock << " missing";
    fs::create_directory(folder / lock);
    EXPECT_FALSE(coordination_installed()) << lock << " is a folder";
    fs::remove(folder / lock);
    test::write_file(folder / lock, "");
    EXPECT_TRUE(coordination_installed()) << lock << " restored";
  }
}

TEST_F(CoordinationInstalled, LinksCountAsNotInstalled) {
  // The folder as a link to a real, complete folder.
  const fs::path real = dir / "echt";
  fs::create_directories(real);
  test::write_file(real / "coordination.lock", "");
  test::write_file(real / "writers.lock", "");
  fs::create_directories(folder.parent_path());
  if (!test::make_symlink(real, folder, true)) {
    GTEST_SKIP() << "symbolic links cannot be created here (Wine creates none from Windows code)";
  }
  EXPECT_FALSE(coordination_installed()) << "folder is a link";
  fs::remove(folder);

  make_complete();
  ASSERT_TRUE(coordination_installed());
  for (const char* lock : {"coordination.lock", "writers.lock"}) {
    fs::remove(folder / lock);
    if (!test::make_symlink(real / lock, folder / lock, false)) {
      GTEST_SKIP() << "a link to a file is not seen as a link here (Wine shows only folder links)";
    }
    EXPECT_FALSE(coordination_installed()) << lock << " is a link to a regular file";
    fs::remove(folder / lock);
    test::write_file(folder / lock, "");
    EXPECT_TRUE(coordination_installed());
  }
}

}  // namespace
}  // namespace belvanto
