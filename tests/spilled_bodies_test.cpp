// Bodies the pipe's reader puts into a scratch file when their room is not free: the message
// reads on past them, and putting them back gives the message as if it had been read whole.
#include <gtest/gtest.h>

#include <vector>

#include "../tools/browser-double/cbor_messages.h"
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

}  // namespace
}  // namespace belvanto::webview::devtools
