// Bodies the pipe's reader puts into a scratch file when their room is not free: the message
// reads on past them, and putting them back gives the message as if it had been read whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#ifndef _WIN32
#include <sys/mount.h>
#include <unistd.h>
#endif

#include "../tools/browser-double/cbor_messages.h"
#include "platform/env.h"
#include "support/child.h"
#include "support/fixtures.h"
#include "support/helpers.h"
#include "support/ordinary_user.h"
#include "webview/devtools/spilled_bodies.h"
#include "webview/devtools/upload_body.h"

namespace belvanto::webview::devtools {
namespace {

json bytes_value(std::size_t size, int seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + seed) % 256);
  return json::binary(std::move(bytes));
}

// A paused request whose body has the entries given (a size each; -1 for a file part), as the
// browser writes it.
std::string paused_request(const std::vector<long long>& entries) {
  json list = json::array();
  int seed = 0;
  for (const long long size : entries) {
    list.push_back(size < 0 ? json::object() : json{{"bytes", bytes_value(static_cast<std::size_t>(size), ++seed)}});
  }
  return cbor_message({{"method", "Fetch.requestPaused"},
                       {"params", {{"requestId", "r1"}, {"request", {{"method", "POST"}, {"postDataEntries", list}}}}},
                       {"sessionId", "S"}});
}

// The message's source, which puts each binary field of `from` bytes on into the file.
class SpillingSource : public TextSource {
 public:
  SpillingSource(std::string_view text, std::size_t from, std::shared_ptr<SpilledBodies> spilled)
      : TextSource(text), from_(from), spilled_(std::move(spilled)) {}
  Binary before_binary(std::size_t size, json& standing_in) override {
    if (size < from_) return Binary::read_it;
    ++spilled_fields;
    const auto outcome = spilled_->append(size, [this](char* out, std::size_t step) { return take(out, step); }, standing_in);
    if (outcome == SpilledBodies::Outcome::refused) ++refused_fields;
    return outcome == SpilledBodies::Outcome::taken ? Binary::taken : outcome == SpilledBodies::Outcome::ended ? Binary::ended : Binary::read_it;
  }
  int spilled_fields = 0;
  int refused_fields = 0;

 private:
  std::size_t from_;
  std::shared_ptr<SpilledBodies> spilled_;
};

TEST(SpilledBodies, PuttingTheBytesBackGivesTheMessageAsReadWhole) {
  struct Case {
    const char* name;
    std::vector<long long> entries;
    std::size_t spill_from;
    int spilled;
  };
  const Case cases[] = {
      {"one large body", {3'000'000}, 1'000'000, 1},
      {"framing, a file part, framing and a large part", {300, -1, 120, 2'500'000}, 1'000'000, 1},
      {"every part", {300, 2'000'000, 0, 1'200'000}, 1, 3},
      {"none large enough", {300, 500}, 1'000'000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = paused_request(c.entries);
    TextSource plain(message);
    const auto whole = read_cbor_message(plain);
    ASSERT_TRUE(whole && whole->is_object());

    auto spilled = SpilledBodies::open();
    ASSERT_TRUE(spilled);
    SpillingSource source(message, c.spill_from, spilled);
    auto read = read_cbor_message(source);
    ASSERT_TRUE(read && read->is_object());
    EXPECT_TRUE(source.at_end());
    EXPECT_EQ(source.spilled_fields, c.spilled);
    std::size_t spilled_bytes = 0;
    for (const long long size : c.entries) {
      if (size >= 0 && static_cast<std::size_t>(size) >= c.spill_from) spilled_bytes += static_cast<std::size_t>(size);
    }
    EXPECT_EQ(spilled->size(), spilled_bytes);
    if (c.spilled > 0) {
      EXPECT_NE(*read, *whole);
    }

    ASSERT_TRUE(spilled->restore(*read));
    EXPECT_EQ(*read, *whole);
  }
}

TEST(SpilledBodies, BytesThatCannotBeReadBackLeaveTheBodyUnreadable) {
  const std::string message = paused_request({200, 2'000'000});
  auto spilled = SpilledBodies::open();
  ASSERT_TRUE(spilled);
  SpillingSource source(message, 1'000'000, spilled);
  auto read = read_cbor_message(source);
  ASSERT_TRUE(read && read->is_object());

  // Another message's file does not hold these bytes: nothing is put back, and the body made
  // from the request fails instead of going on with a hole.
  auto other = SpilledBodies::open();
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->restore(*read));
  json& request = (*read)["params"]["request"];
  const auto body = assemble_request_body(request, {}, [](const std::string&) -> Result<std::string> { return std::string(); });
  EXPECT_FALSE(body);
}

TEST(SpilledBodies, AMessageThatEndsWithinASpilledBodyEndsTheStream) {
  const std::string message = paused_request({2'000'000});
  auto spilled = SpilledBodies::open();
  ASSERT_TRUE(spilled);
  SpillingSource source(std::string_view(message).substr(0, message.size() - 1000), 1'000'000, spilled);
  EXPECT_EQ(read_cbor_message(source), std::nullopt);
}

#ifndef _WIN32
// Where the folder for scratch files takes no bytes, no byte of the message is read for it:
// the reader keeps them in memory instead. (The ordinary user's case in a helper of its own.)
int refused_scratch_folder(const std::string& folder) {
  platform::env_set("TMPDIR", folder);
  platform::Win32Code cause = 0;
  auto spilled = SpilledBodies::open(&cause);
  if (!spilled) return cause == platform::kErrorAccessDenied ? 0 : 11;
  bool read = false;
  json standing_in;
  const auto outcome = spilled->append(2'000'000, [&](char*, std::size_t) { return read = true; }, standing_in);
  if (outcome != SpilledBodies::Outcome::refused || read) return 12;
  return spilled->cause() == platform::kErrorDiskFull && spilled->size() == 0 ? 0 : 13;
}

BELVANTO_TEST_HELPER(scratch_folder_as_ordinary_user) {
  if (args.empty() || !test::become_ordinary_user()) return 3;
  return refused_scratch_folder(args[0]);
}

TEST(SpilledBodies, AScratchFolderWithoutRoomOrRightsTakesNoByte) {
  test::TempDir dir;
  // A folder the user may not write in: as an ordinary user (from root, a helper that becomes one).
  const auto locked = dir.path() / "gesperrt";
  std::filesystem::create_directory(locked);
  std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                           std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
  if (::geteuid() == 0) {
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    auto child = test::Child::helper("scratch_folder_as_ordinary_user", {locked.string()});
    EXPECT_EQ(child.wait_for(std::chrono::seconds(30)), 0);
  } else {
    test::ScopedEnv keep("TMPDIR", std::getenv("TMPDIR"));
    EXPECT_EQ(refused_scratch_folder(locked.string()), 0);
  }
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);

  // A full folder: as root, a small file system in memory filled to the brim.
  if (::geteuid() != 0) return;
  const auto full = dir.path() / "voll";
  std::filesystem::create_directory(full);
  if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "nothing may be mounted here";
  }
  test::write_file(full / "fuellung", std::string(64 * 1024, 'x'));
  {
    test::ScopedEnv keep("TMPDIR", std::getenv("TMPDIR"));
    EXPECT_EQ(refused_scratch_folder(full.string()), 0);
  }
  ::umount2(full.c_str(), MNT_DETACH);
}
#endif

}  // namespace
}  // namespace belvanto::webview::devtools
