// The selector's "+ Mandant" with the built shell in a real headless browser:
// the elevated copy (started directly, the tests run as root) prepares the
// tenant, the stand-in backend's initialisation run fills it, the elevated copy
// publishes it, and the page reloads and lists it. A failed initialisation
// shows its German text, the shell refreshes what it holds, and a retry from
// the same page completes the creation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "main_road_support.h"

namespace belvanto::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kRowIds =
    "Array.from(document.querySelectorAll('#tenants .tenant-row')).map(row => "
    "row.dataset.tenantId)";
constexpr const char* kRowLabels =
    "Array.from(document.querySelectorAll('#tenants .tenant-row "
    ".tenant-name')).map(n => n.textContent)";
// The add button shown and usable: the first poll has answered that no tenant
// runs.
constexpr const char* kAddReady =
    "(() => { const b = document.getElementById('add-tenant'); "
    "return !b.hidden && !b.disabled && b.getAttribute('aria-disabled') === "
    "'false'; })()";
// Marks the document, then clicks the add button; answers the status line right
// after the click.
constexpr const char* kClickAdd =
    "(() => { window.creationClicked = true; "
    "document.getElementById('add-tenant').click(); "
    "return document.getElementById('status').textContent; })()";
constexpr const char* kInitFailed =
    "Mandanten-Datenbankinitialisierung fehlgeschlagen; Vorgang kann erneut "
    "gestartet werden";

class CreationPage : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the elevated steps are started directly only as root";
    // One existing tenant without a list: the selector offers M2.
    std::filesystem::create_directories(shell.data_root() / "Belvanto");
    shell.set("BELVANTO_DOUBLE_REQUEST_LOG", platform::path_to_utf8(request_log()).c_str());
    shell.set("BELVANTO_DOUBLE_MODE", nullptr);
  }

  std::filesystem::path request_log() const { return shell.temp() / "requests.log"; }
  std::filesystem::path coordination() const { return shell.data_root() / "MultiMandant"; }
  std::filesystem::path tenant_folder(const std::string& id) const { return shell.data_root() / ("Belvanto_" + id); }

  Child start_selector() {
    Child child = shell.start();
    EXPECT_TRUE(shell.eval_until("selector", "document.querySelectorAll('#tenants .tenant-row').length > 0"))
        << child.errors();
    return child;
  }

  // Clicks "+ Mandant" once the page allows it; the status line names the
  // target at once.
  void click_add(const std::string& target) {
    ASSERT_TRUE(shell.eval_until("selector", kAddReady));
    EXPECT_EQ(shell.eval("selector", kClickAdd), target + " wird angelegt ...");
  }

  // True once the page has reloaded (the mark is gone) and lists the tenant.
  bool reloaded_listing(const std::string& id) {
    return shell.eval_until("selector",
                            "window.creationClicked === undefined && "
                            "document.readyState === 'complete' && " +
                                std::string(kRowIds) + ".includes(" + json(id).dump() + ")",
                            60s);
  }

  json registry() const { return json::parse(read_file(coordination() / "mandanten.v1.json")); }
  std::vector<std::string> listed_ids() const {
    std::vector<std::string> ids;
    const json list = registry();
    for (const auto& tenant : list["tenants"]) ids.push_back(tenant["id"].get<std::string>());
    return ids;
  }
  std::size_t initialisation_runs() const {
    std::size_t runs = 0;
    for (const auto& line : json_lines(request_log())) runs += line.contains("initialize_tenant") ? 1 : 0;
    return runs;
  }
  json held_view() { return shell.eval("selector", "belvanto.invoke('startup_state')"); }

  void expect_published(const std::string& id) {
    SCOPED_TRACE(id);
    const auto home = tenant_folder(id);
    for (const char* file :
         {"DB/belvanto.db", "Security/database-key.dpapi", "Locks/backend.lock", ".tenant-create.v1.json"}) {
      EXPECT_TRUE(std::filesystem::is_regular_file(home / file)) << file;
    }
    EXPECT_GT(std::filesystem::file_size(home / "DB" / "belvanto.db"), 0u);
    EXPECT_FALSE(std::filesystem::exists(coordination() / "tenant-create.pending.json"));
    // No staging folder and no temporary file stays behind.
    for (const auto& entry : std::filesystem::directory_iterator(shell.data_root())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
    for (const auto& entry : std::filesystem::directory_iterator(coordination())) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
  }

  ShellEnvironment shell;
};

TEST_F(CreationPage, AddCreatesM2ThenM3AndTheReloadedSelectorListsThem) {
  {
    Child child = start_selector();
    EXPECT_EQ(shell.eval("selector", kRowIds), json::array({"M1"}));
    EXPECT_EQ(held_view()["creationTarget"], "M2");

    click_add("M2");
    ASSERT_TRUE(reloaded_listing("M2")) << child.errors();
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"M1", "M2"}));
    EXPECT_EQ(registry()["revision"], 2);
    EXPECT_EQ(registry()["tenants"][1],
              json::parse(R"({"color":"#2463BE","id":"M2","logo":null,"name":"Mandant M2"})"));
    expect_published("M2");
    EXPECT_EQ(initialisation_runs(), 1u);
    // The reloaded page asked the shell again and got the fresh decision.
    EXPECT_EQ(held_view()["creationTarget"], "M3");

    click_add("M3");
    ASSERT_TRUE(reloaded_listing("M3")) << child.errors();
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"M1", "M2", "M3"}));
    EXPECT_EQ(registry()["revision"], 3);
    expect_published("M3");
    EXPECT_EQ(initialisation_runs(), 2u);
    EXPECT_EQ(shell.eval("selector", kRowLabels),
              json::array({"M1: Bestehender Mandant", "M2: Mandant M2", "M3: Mandant M3"}));
    EXPECT_EQ(held_view()["creationTarget"], "M4");
    EXPECT_EQ(shell.eval("selector", "document.getElementById('error').hidden"), true);

    ASSERT_TRUE(request_close(shell, "selector"));
    EXPECT_TRUE(child.wait_for(30s).has_value());
  }

  // A new start shows the three tenants; its first page is captured.
  const auto shot = shell.temp() / "selector.png";
  shell.set("BELVANTO_SCREENSHOT", platform::path_to_utf8(shot).c_str());
  Child again = start_selector();
  EXPECT_EQ(shell.eval("selector", kRowIds), json::array({"M1", "M2", "M3"}));
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(shot); }, 30s));
  EXPECT_EQ(read_file(shot).substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Kept for a look when the run asks for it.
  if (const char* keep = std::getenv("BELVANTO_KEEP_SCREENSHOT"); keep && *keep) {
    std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);
  }
}

TEST_F(CreationPage, AFailedInitialisationShowsItsTextAndARetryFromTheSamePageCompletes) {
  const auto failing = shell.temp() / "initialisation-fails";
  write_file(failing, "");
  shell.set("BELVANTO_DOUBLE_MODE", ("init-fail-while:" + platform::path_to_utf8(failing)).c_str());
  Child child = start_selector();

  click_add("M2");
  ASSERT_TRUE(shell.eval_until("selector", "!document.getElementById('error').hidden")) << child.errors();
  EXPECT_EQ(shell.eval("selector", "document.getElementById('error').textContent"), kInitFailed);
  // Back in the selection, the same document: no reload, the spinner gone, the
  // button usable, the error line kept.
  EXPECT_EQ(shell.eval("selector", "window.creationClicked === true"), true);
  EXPECT_EQ(shell.eval("selector", "document.getElementById('status').textContent"), "Mandant auswählen");
  EXPECT_EQ(shell.eval("selector", "document.getElementById('spinner').hidden"), true);
  EXPECT_EQ(shell.eval("selector", "document.getElementById('tenants').hidden"), false);
  EXPECT_EQ(shell.eval("selector", "document.getElementById('add-tenant').disabled"), false);
  // The page asked for the shell's fresh decision: the button offers to continue
  // M2, the list shows what is published.
  EXPECT_EQ(shell.eval("selector", "document.getElementById('add-tenant').textContent"), "M2-Anlage fortsetzen");
  EXPECT_EQ(shell.eval("selector", kRowIds), json::array({"M1"}));
  // The shell holds the fresh state: the prepared M2 is to be continued.
  const json view = held_view();
  EXPECT_EQ(view["creationTarget"], "M2");
  EXPECT_EQ(view["creationResume"], true);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"M1"}));
  EXPECT_EQ(json::parse(read_file(coordination() / "tenant-create.pending.json"))["phase"], "root_created");
  EXPECT_FALSE(std::filesystem::exists(tenant_folder("M2") / "DB" / "belvanto.db"));
  EXPECT_EQ(initialisation_runs(), 1u);

  // The same page, the same button: the creation continues and completes.
  std::filesystem::remove(failing);
  click_add("M2");
  ASSERT_TRUE(reloaded_listing("M2")) << child.errors();
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"M1", "M2"}));
  expect_published("M2");
  EXPECT_EQ(initialisation_runs(), 2u);
  EXPECT_EQ(shell.eval("selector", "document.getElementById('error').hidden"), true);
  EXPECT_EQ(held_view()["creationTarget"], "M3");
}

}  // namespace
}  // namespace belvanto::test
