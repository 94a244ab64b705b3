// The browser's own texts are German whatever language the user's session speaks: the check of
// a required field, here the name in the selector's rename form, tells the user in German.
#include <gtest/gtest.h>

#include "main_road_support.h"

namespace belvanto::test {
namespace {

using nlohmann::json;

class BrowserTexts : public IsolatedRoad {
 protected:
  void SetUp() override {
    IsolatedRoad::SetUp();
    leave_isolated_context(shell);
    shell.set("LANGUAGE", "en_US:en");
    shell.set("LANG", "en_US.UTF-8");
  }
};

TEST_F(BrowserTexts, AreGermanInTheRenameFormsCheckOfAnEmptyName) {
  Child child = shell.start();
  ASSERT_TRUE(shell.eval_until("selector", "document.querySelectorAll('#tenants .tenant-row').length > 0")) << child.errors();
  const json shown = shell.eval("selector", R"JS((() => {
    document.querySelector('#tenants .tenant-edit').click();
    const name = document.querySelector('.tenant-form .edit-name');
    name.value = '';
    return [name.validationMessage, navigator.language];
  })())JS");
  EXPECT_EQ(shown, json::array({"Fülle dieses Feld aus.", "de-DE"}));
  child.kill();
  child.wait_for(std::chrono::seconds(10));
}

}  // namespace
}  // namespace belvanto::test
