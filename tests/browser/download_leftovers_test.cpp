// What downloads leave behind, with the built shell, the stand-in backend and a real headless
// browser as processes. The browser saves every download into a folder of the tenant's web data
// folder first: what the user does not keep (refused, cancelled, failed) is gone from there,
// the folder is the user's alone and empty whenever no browser uses it, and a save the user
// chose that fails is told in a box and leaves nothing at the chosen place. An ordinary user's
// save lands where the user chose.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "main_road_support.h"
#include "support/ordinary_user.h"

namespace belvanto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A tenant chosen in the selector, whose pages save through the save-as dialog; the backend's
// folder hint names a folder of the test.
class DownloadLeftovers : public ChosenTenant {
 protected:
  void SetUp() override {
    ChosenTenant::SetUp();
    shell.set("BELVANTO_TEST_SAVE_DIALOG_DELAY_MS", nullptr);
    fs::create_directories(hinted());
    shell.set("BELVANTO_DOUBLE_FOLDER_HINT", json({{"dir", hinted().string()}}).dump().c_str());
  }

  // Where the tenant's browser saves before a download is placed.
  fs::path download_folder() const {
    return shell.temp() / "userdata" / "de.norvane.belvanto" / "tenants" / "M1" / "belvanto-downloads";
  }
  std::vector<std::string> names_in(const fs::path& folder) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The download folder empties, or what stays in it.
  testing::AssertionResult download_folder_empties() const {
    if (wait_until([&] { return names_in(download_folder()).empty(); }, 10s)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "left in the download folder: " << testing::PrintToString(names_in(download_folder()));
  }
};

// A page's script that saves href under name through a link with a download attribute.
std::string save_link(const std::string& href_expression, const std::string& name) {
  return "(() => { const a = document.createElement('a'); a.href = " + href_expression + "; a.download = " +
         json(name).dump() + "; document.body.append(a); a.click(); a.remove(); return 0; })()";
}

// A body of about 400 KB, so that the browser is still at it when the answer may come.
constexpr const char* kLargePdf = "'%PDF-1.4\\n' + 'x'.repeat(400000)";

struct LeftoverRefusedCase {
  const char* name;
  const char* dialog;    // the save-as dialog's answer
  const char* delay_ms;  // before the dialog answers; nullptr: at once
  std::string script;    // run on /rechnungen
  bool asks_dialog;      // the download reaches the dialog (and no other one follows)
};

class RefusedDownloads : public DownloadLeftovers, public testing::WithParamInterface<LeftoverRefusedCase> {};

TEST_P(RefusedDownloads, LeaveTheDownloadFolderEmpty) {
  const LeftoverRefusedCase& c = GetParam();
  shell.set("BELVANTO_TEST_SAVE_DIALOG", c.dialog);
  shell.set("BELVANTO_TEST_SAVE_DIALOG_DELAY_MS", c.delay_ms);
  Child child = start_tenant();
  open("/rechnungen");
  shell.eval("main", c.script);
  if (c.asks_dialog) {
    ASSERT_TRUE(wait_until([&] { return json_lines(dialog_log()).size() == 1; }, 20s)) << child.errors();
  } else {
    // Then one of the tenant's own invoices, which the dialog lets through: once it is saved, the
    // refused one had begun before it.
    shell.eval("main", "document.getElementById('rechnung-42').click(); 0");
    ASSERT_TRUE(wait_until([&] { return fs::exists(hinted() / "Rechnung-42.pdf"); }, 20s)) << child.errors();
    ASSERT_EQ(json_lines(dialog_log()).size(), 1u);
  }
  EXPECT_TRUE(download_folder_empties());
  // Nothing of the refused download reached a folder of the user's either.
  const std::vector<std::string> kept = c.asks_dialog ? std::vector<std::string>{} : std::vector<std::string>{"Rechnung-42.pdf"};
  EXPECT_EQ(names_in(hinted()), kept);
  EXPECT_FALSE(fs::exists(shell.temp() / "heim" / "Downloads"));
  EXPECT_TRUE(json_lines(box_log()).empty());
  EXPECT_TRUE(child.running());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedDownloads,
    testing::Values(
        LeftoverRefusedCase{"DataAddress", "accept", nullptr,
                    save_link("'data:application/pdf;base64,' + btoa(" + std::string(kLargePdf) + ")", "Daten.pdf"), false},
        LeftoverRefusedCase{"BlobAddress", "accept", nullptr,
                    save_link("URL.createObjectURL(new Blob([" + std::string(kLargePdf) + "], {type: 'application/pdf'}))",
                              "Blob.pdf"),
                    false},
        // A frame of an opaque origin of its own leads itself to an invoice of the tenant: the
        // download is the frame's, not the window's page's.
        LeftoverRefusedCase{"FrameOfAnotherOrigin", "accept", nullptr,
                    "(() => { const f = document.createElement('iframe'); f.sandbox = 'allow-scripts allow-downloads';"
                    " f.srcdoc = \"<script>location.href = 'https://m1.belvanto-shell.invalid/rechnungen/7/pdf';</script>\";"
                    " document.body.append(f); return 0; })()",
                    false},
        // The same frame saves a few bytes of its own: the browser is done before any answer.
        LeftoverRefusedCase{"SmallDataFromAFrameOfAnotherOrigin", "accept", nullptr,
                    "(() => { const f = document.createElement('iframe'); f.sandbox = 'allow-scripts allow-downloads';"
                    " f.srcdoc = \"<a id=a href='data:text/plain,geheim' download='geheim.txt'>x</a>"
                    "<script>document.getElementById('a').click();</script>\";"
                    " document.body.append(f); return 0; })()",
                    false},
        LeftoverRefusedCase{"SmallDataAddress", "accept", nullptr, save_link("'data:text/plain,geheim'", "Geheim.txt"), false},
        LeftoverRefusedCase{"DialogCancelledAtOnce", "cancel", nullptr, "document.getElementById('rechnung-42').click(); 0", true},
        // The user reads a while: the browser has saved the whole file when the answer comes.
        LeftoverRefusedCase{"DialogCancelledAfterTheBrowserFinished", "cancel", "3000",
                    "document.getElementById('rechnung-42').click(); 0", true}),
    [](const testing::TestParamInfo<LeftoverRefusedCase>& info) { return std::string(info.param.name); });

// The browser can put a file of a cancelled download in place a moment after it told the end
// (seen about once in a hundred cancels at once). The test plays that late file: it puts one
// under the download's name as soon as the shell has emptied the folder, and it goes too.
TEST_F(DownloadLeftovers, AFileOfAnEndedDownloadThatTurnsUpLateGoesToo) {
  shell.set("BELVANTO_TEST_SAVE_DIALOG", "cancel");
  shell.set("BELVANTO_TEST_SAVE_DIALOG_DELAY_MS", "3000");
  Child child = start_tenant();
  open("/rechnungen");
  shell.eval("main", "document.getElementById('rechnung-42').click(); 0");
  // While the user reads, the browser saves under the download's name.
  std::vector<std::string> saved;
  ASSERT_TRUE(wait_until([&] { return !(saved = names_in(download_folder())).empty(); }, 20s)) << child.errors();
  const std::string name = saved[0].substr(0, saved[0].find('.'));
  ASSERT_TRUE(download_folder_empties());
  ASSERT_EQ(json_lines(dialog_log()).size(), 1u);
  write_file(download_folder() / name, "spaet abgelegt");
  EXPECT_TRUE(download_folder_empties());
  EXPECT_TRUE(child.running());
}

// The folder is the user's alone, and what an earlier run left there is gone once the browser
// runs, and again when the shell has ended.
TEST_F(DownloadLeftovers, TheFolderIsPrivateAndEmptyAtTheStartAndAtTheEnd) {
  fs::create_directories(download_folder());
  ::chmod(download_folder().c_str(), 0755);
  write_file(download_folder() / "0b6f3c8e-aus-einem-frueheren-lauf", "Rechnung von gestern");
  shell.set("BELVANTO_TEST_SAVE_DIALOG", "accept");
  Child child = start_tenant();
  struct stat info{};
  ASSERT_EQ(::stat(download_folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(names_in(download_folder()), std::vector<std::string>{});

  // Whatever is there when the tenant's browser ends does not outlive it. Closing the tenant
  // window ends this shell, and a new one shows the selector.
  write_file(download_folder() / "5d1e0a77-noch-offen", "halb");
  ASSERT_TRUE(request_close(shell, "main"));
  ASSERT_TRUE(child.wait_for(30s).has_value()) << child.errors();
  EXPECT_EQ(names_in(download_folder()), std::vector<std::string>{});
  ASSERT_TRUE(shell.eval_until("selector", "document.querySelectorAll('#tenants .tenant-row').length > 0"));
  EXPECT_TRUE(request_close(shell, "selector"));
}

// The shell as the tests' ordinary user, who owns the test's folders: the folder hint names a
// folder the user may write to, or one the user may not.
class OrdinaryUserDownloads : public DownloadLeftovers {
 protected:
  void SetUp() override {
    DownloadLeftovers::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start the shell as another user";
    const auto user = ordinary_user();
    uid_ = user.uid;
    gid_ = user.gid;
    fs::create_directories(shell.temp() / "heim");
    fs::create_directories(shell.temp() / "userdata");
    write_file(dialog_log(), "");
    write_file(box_log(), "");
    write_file(request_log(), "");
  }

  // Hands the test's folders to the user, then starts the shell as that user, from a copy in
  // the test's folder (the build may lie where the user cannot go).
  Child start_as_user() {
    const fs::path shell_copy = shell_for_ordinary_user(shell.temp());
    for (const auto& entry : fs::recursive_directory_iterator(shell.temp())) {
      if (::lchown(entry.path().c_str(), uid_, gid_) != 0) ADD_FAILURE() << entry.path();
    }
    EXPECT_EQ(::chown(shell.temp().c_str(), uid_, gid_), 0);
    Child child = Child::start("/usr/bin/setpriv", {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                                                    "--clear-groups", "--", shell_copy.string()});
    EXPECT_TRUE(select_through_selector(shell, "M1")) << child.errors();
    return child;
  }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST_F(OrdinaryUserDownloads, ASaveLandsWhereTheUserChose) {
  shell.set("BELVANTO_TEST_SAVE_DIALOG", "accept");
  Child child = start_as_user();
  open("/rechnungen");
  shell.eval("main", "document.getElementById('rechnung-42').click(); 0");
  ASSERT_TRUE(wait_until([&] { return fs::exists(hinted() / "Rechnung-42.pdf"); }, 20s))
      << child.errors() << read_file(box_log());
  EXPECT_EQ(read_file(hinted() / "Rechnung-42.pdf").substr(0, 5), "%PDF-");
  struct stat info{};
  ASSERT_EQ(::stat((hinted() / "Rechnung-42.pdf").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, uid_);
  EXPECT_TRUE(download_folder_empties());
  EXPECT_TRUE(json_lines(box_log()).empty());
}

TEST_F(OrdinaryUserDownloads, AFailedSaveIsToldInABoxAndLeavesNoPartialFile) {
  // The chosen folder is root's: the user may read it but not write to it.
  const fs::path locked = shell.temp() / "Gesperrt";
  shell.set("BELVANTO_TEST_SAVE_DIALOG", (locked / "Rechnung-42.pdf").c_str());
  // A German desktop.
  shell.set("LANG", "de_DE.UTF-8");
  shell.set("LC_ALL", nullptr);
  shell.set("LANGUAGE", nullptr);
  fs::create_directories(locked);
  Child child = start_as_user();
  ASSERT_EQ(::chown(locked.c_str(), 0, 0), 0);
  ::chmod(locked.c_str(), 0755);
  open("/rechnungen");
  shell.eval("main", "document.getElementById('rechnung-42').click(); 0");
  ASSERT_TRUE(wait_until([&] { return !json_lines(box_log()).empty(); }, 20s)) << child.errors();
  const auto boxes = json_lines(box_log());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["caption"], "Belvanto \u2013 Download");
  const std::string text = boxes[0]["text"];
  // The box names the system's reason in the user's words: the folder refuses the user.
  EXPECT_EQ(text, std::string("Die Datei konnte nicht gespeichert werden:\n") + (locked / "Rechnung-42.pdf").string() +
                      "\n\nDownload kann nicht abgelegt werden: Keine Berechtigung (Win32 5)");
  EXPECT_EQ(boxes[0]["flags"], 0x10);
  EXPECT_EQ(names_in(locked), std::vector<std::string>{});
  EXPECT_TRUE(download_folder_empties());
  EXPECT_TRUE(child.running());
}

}  // namespace
}  // namespace belvanto::test
