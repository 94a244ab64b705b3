// Entries that another user put where a record file is read: pipes, devices, folders, links,
// huge sparse files and files that grow while they are read. The bounded read judges them on
// the open handle, and every reader answers with its own message on the selector page instead
// of waiting for ever or reading gigabytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "tenant_management/registry.h"
#include "tenant_management/startup_decision.h"
#include "support/child.h"
#include "tenant_creation/creation_journal.h"
#include "tenant_data_fixture.h"
#include "tenant_display/tenant_display.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace belvanto {
namespace {

namespace fs = std::filesystem;
using platform::LinkRule;
using platform::ReadOutcome;
using test::listed_all;

constexpr std::uint64_t kThreeGiB = 3ull << 30;

enum class Hostile {
  fifo,            // a named pipe without a writer
  dev_zero_link,   // a symbolic link to /dev/zero, an endless device
  folder,          // a folder in place of the file
  sparse_3gib,     // a sparse file of 3 GiB that starts with a valid record
  growing,         // a valid record that a writer keeps extending while it is read
  size_says_zero,  // a link to a kernel file whose size reads 0 but that holds megabytes
};

const char* const kNotOnWindows = "no FIFOs, device files or /proc on Windows";

// The hostile entry at a path, kept alive (with its writer) for the life of the object.
class HostileEntry {
 public:
  HostileEntry(Hostile kind, const fs::path& path, const std::string& record, std::size_t limit) {
    fs::create_directories(path.parent_path());
    switch (kind) {
      case Hostile::fifo:
#ifdef _WIN32
        skip_ = kNotOnWindows;
#else
        if (::mkfifo(path.c_str(), 0666) != 0) skip_ = "mkfifo failed";
#endif
        break;
      case Hostile::dev_zero_link:
#ifdef _WIN32
        skip_ = kNotOnWindows;
#else
        fs::create_symlink("/dev/zero", path);
#endif
        break;
      case Hostile::folder:
        fs::create_directories(path);
        break;
      case Hostile::sparse_3gib:
        test::write_file(path, record);
        fs::resize_file(path, kThreeGiB);
        break;
      case Hostile::growing:
        start_writer(path, record, limit);
        break;
      case Hostile::size_says_zero:
        make_kernel_file_link(path, limit);
        break;
    }
  }
  ~HostileEntry() {
    if (writer_.joinable()) {
      writer_.request_stop();
      writer_.join();
    }
  }
  HostileEntry(const HostileEntry&) = delete;
  HostileEntry& operator=(const HostileEntry&) = delete;

  // Why the platform cannot lay out this entry; the case is then skipped.
  const std::optional<std::string>& skip() const { return skip_; }

 private:
  // The writer appends blank space, which a record may carry after its end, so only the size can
  // make the reader refuse the file. The read starts once the file has passed the limit, while
  // the writer still runs; the writer stops at a cap so that a failing reader fills no disk.
  void start_writer(const fs::path& path, const std::string& record, std::size_t limit) {
    test::write_file(path, record);
    const std::uintmax_t cap = 8 * static_cast<std::uintmax_t>(limit) + (1u << 20);
    writer_ = std::jthread([path, cap](std::stop_token stop) {
      std::ofstream out(path, std::ios::binary | std::ios::app);
      const std::string blanks(16384, ' ');
      std::uintmax_t written = 0;
      while (!stop.stop_requested() && written < cap) {
        out.write(blanks.data(), static_cast<std::streamsize>(blanks.size()));
        out.flush();
        written += blanks.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const bool grown = test::wait_until(
        [&] {
          std::error_code ec;
          const auto size = fs::file_size(path, ec);
          return !ec && size > limit;
        },
        std::chrono::seconds(30));
    if (!grown) skip_ = "the writer did not pass the limit";
  }

  void make_kernel_file_link(const fs::path& path, std::size_t limit) {
#ifdef _WIN32
    (void)path;
    (void)limit;
    skip_ = kNotOnWindows;
#else
    // /proc/kallsyms reports the size 0 and holds one line per kernel symbol.
    const fs::path kernel_file = "/proc/kallsyms";
    std::ifstream in(kernel_file, std::ios::binary);
    std::string probe(limit + 1, '\0');
    in.read(probe.data(), static_cast<std::streamsize>(probe.size()));
    if (static_cast<std::size_t>(in.gcount()) <= limit) {
      skip_ = "/proc/kallsyms holds no more than the limit here";
      return;
    }
    fs::create_symlink(kernel_file, path);
#endif
  }

  std::optional<std::string> skip_;
  std::jthread writer_;
};

// The bounded read itself, on a limit of 4096 bytes.
struct ReadCase {
  const char* label;
  Hostile kind;
  LinkRule links;
  ReadOutcome outcome;
};

const ReadCase kReadCases[] = {
    {"pipe", Hostile::fifo, LinkRule::follow, ReadOutcome::not_regular},
    {"pipe, links refused", Hostile::fifo, LinkRule::refuse, ReadOutcome::not_regular},
    {"link to /dev/zero, followed", Hostile::dev_zero_link, LinkRule::follow, ReadOutcome::not_regular},
    {"link to /dev/zero, refused", Hostile::dev_zero_link, LinkRule::refuse, ReadOutcome::not_regular},
    {"folder", Hostile::folder, LinkRule::follow, ReadOutcome::not_regular},
    {"sparse 3 GiB", Hostile::sparse_3gib, LinkRule::refuse, ReadOutcome::too_large},
    {"growing", Hostile::growing, LinkRule::refuse, ReadOutcome::too_large},
    {"size says 0, content above the limit", Hostile::size_says_zero, LinkRule::follow, ReadOutcome::too_large},
    {"size says 0, link refused", Hostile::size_says_zero, LinkRule::refuse, ReadOutcome::not_regular},
};

TEST(BoundedRead, JudgesHostileEntriesOnTheOpenHandle) {
  constexpr std::size_t kLimit = 4096;
  for (const auto& c : kReadCases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    const fs::path path = dir / "record.json";
    HostileEntry entry(c.kind, path, "{}", kLimit);
    if (entry.skip()) {
      std::printf("[ SKIPPED ROW ] %s: %s\n", c.label, entry.skip()->c_str());
      continue;
    }
    const auto read = platform::read_regular_file(path, kLimit, c.links);
    ASSERT_TRUE(read.has_value()) << platform::win32_text(read.error().code);
    EXPECT_EQ(read->outcome, c.outcome);
    EXPECT_TRUE(read->bytes.empty());
  }
}

TEST(BoundedRead, ReadsAFileUpToTheLimitWhole) {
  test::TempDir dir;
  constexpr std::size_t kLimit = 100;
  const struct {
    std::size_t size;
    ReadOutcome outcome;
  } sizes[] = {{0, ReadOutcome::read}, {1, ReadOutcome::read}, {kLimit, ReadOutcome::read},
               {kLimit + 1, ReadOutcome::too_large}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.size);
    const std::string content(s.size, 'x');
    test::write_file(dir / "file", content);
    const auto read = platform::read_regular_file(dir / "file", kLimit, LinkRule::refuse);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->outcome, s.outcome);
    EXPECT_EQ(read->bytes, s.outcome == ReadOutcome::read ? content : std::string());
  }
}

TEST(BoundedRead, AHeadReadTakesTheFirstBytesOfAFileOfAnySize) {
  test::TempDir dir;
  constexpr std::size_t kCount = 16;
  std::string content;
  for (std::size_t i = 0; i < 40; ++i) content.push_back(static_cast<char>('A' + i));
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kCount - 1, kCount, kCount + 1, std::size_t{40}}) {
    SCOPED_TRACE(size);
    test::write_file(dir / "file", content.substr(0, size));
    const auto read = platform::read_regular_file_head(dir / "file", kCount, LinkRule::refuse);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->outcome, ReadOutcome::read);
    EXPECT_EQ(read->bytes, content.substr(0, std::min(size, kCount)));
  }
  // A sparse file of 3 GiB costs no more than its head.
  test::write_file(dir / "huge", content);
  fs::resize_file(dir / "huge", std::uintmax_t{3} << 30);
  const auto huge = platform::read_regular_file_head(dir / "huge", kCount, LinkRule::refuse);
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->outcome, ReadOutcome::read);
  EXPECT_EQ(huge->bytes, content.substr(0, kCount));

  fs::create_directories(dir / "folder");
  const auto folder = platform::read_regular_file_head(dir / "folder", kCount, LinkRule::follow);
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->outcome, ReadOutcome::not_regular);
  EXPECT_TRUE(folder->bytes.empty());
  if (test::make_symlink(dir / "file", dir / "link", false)) {
    const auto link = platform::read_regular_file_head(dir / "link", kCount, LinkRule::refuse);
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->outcome, ReadOutcome::not_regular);
  }
}

TEST(BoundedRead, FollowsOrRefusesALinkToARegularFileByItsRule) {
  test::TempDir dir;
  test::write_file(dir / "target", "inhalt");
  if (!test::make_symlink(dir / "target", dir / "link", false)) {
    GTEST_SKIP() << "symbolic links cannot be created from this platform's code (Wine)";
  }
  const auto followed = platform::read_regular_file(dir / "link", 100, LinkRule::follow);
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->outcome, ReadOutcome::read);
  EXPECT_EQ(followed->bytes, "inhalt");
  const auto refused = platform::read_regular_file(dir / "link", 100, LinkRule::refuse);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->outcome, ReadOutcome::not_regular);
}

TEST(BoundedRead, AMissingFileIsNotFound) {
  test::TempDir dir;
  const auto read = platform::read_regular_file(dir / "missing", 100, LinkRule::refuse);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(platform::is_not_found(read.error().code));
}

// What the selector page shows for a hostile entry in place of a record file.
struct PageCase {
  const char* label;
  Hostile kind;
  const char* message;
};

constexpr const char* kRegistryUnreadable = "Mandantenliste ist nicht lesbar; keine Neuanlage starten.";

const PageCase kRegistryCases[] = {
    {"pipe", Hostile::fifo, kRegistryUnreadable},
    {"link to /dev/zero", Hostile::dev_zero_link, kRegistryUnreadable},
    {"folder", Hostile::folder, kRegistryUnreadable},
    {"sparse 3 GiB", Hostile::sparse_3gib, kRegistryUnreadable},
    {"growing", Hostile::growing, kRegistryUnreadable},
    {"link to a file whose size says 0", Hostile::size_says_zero, kRegistryUnreadable},
};

TEST(HostileRegistry, BecomesTheUnreadableMessageAndTheSelectorStillOffersTheExistingTenant) {
  for (const auto& c : kRegistryCases) {
    SCOPED_TRACE(c.label);
    test::TenantDataRoot data;
    data.make_tenant_folder("M1");
    HostileEntry entry(c.kind, data.registry_path(), test::registry_json(listed_all({"M1", "M2"})), kRegistryMaxBytes);
    if (entry.skip()) {
      std::printf("[ SKIPPED ROW ] %s: %s\n", c.label, entry.skip()->c_str());
      continue;
    }
    const StartupDecision decision = decide_startup();
    EXPECT_TRUE(decision.view.selectionRequired);
    EXPECT_EQ(decision.view.message, c.message);
    const std::vector<Tenant> existing{{"M1", "Bestehender Mandant", "#005EA8", std::nullopt}};
    EXPECT_EQ(decision.view.tenants, existing);
    EXPECT_EQ(decision.view.refreshError, "Mandantenliste ist nicht lesbar");
  }
}

constexpr const char* kDisplayInvalid = "Mandantenanzeige-Datei ist ungueltig";
constexpr const char* kDisplayTooLarge = "Mandantenanzeige-Datei ist zu gross";

const PageCase kDisplayCases[] = {
    {"pipe", Hostile::fifo, kDisplayInvalid},
    {"link to /dev/zero", Hostile::dev_zero_link, kDisplayInvalid},
    {"folder", Hostile::folder, kDisplayInvalid},
    {"sparse 3 GiB", Hostile::sparse_3gib, kDisplayTooLarge},
    {"growing", Hostile::growing, kDisplayTooLarge},
};

TEST(HostileDisplayRecord, BecomesTheDisplayMessageAndTheTenantKeepsItsListedValues) {
  for (const auto& c : kDisplayCases) {
    SCOPED_TRACE(c.label);
    test::TenantDataRoot data;
    data.write_registry(listed_all({"M1", "M2"}));
    data.make_tenant_folder("M1");
    data.make_tenant_folder("M2");
    HostileEntry entry(c.kind, data.tenant_folder("M2") / "tenant-display.v1.json",
                       test::display_json("M2", "Zweigstelle", "#00FF00"), kDisplayMaxBytes);
    if (entry.skip()) {
      std::printf("[ SKIPPED ROW ] %s: %s\n", c.label, entry.skip()->c_str());
      continue;
    }
    const StartupDecision decision = decide_startup();
    EXPECT_TRUE(decision.view.selectionRequired);
    EXPECT_EQ(decision.view.message, c.message);
    EXPECT_EQ(decision.view.tenants, listed_all({"M1", "M2"}));
  }
}

constexpr const char* kJournalInvalid = "Anlagejournal ist ungueltig";

const PageCase kJournalCases[] = {
    {"pipe", Hostile::fifo, kJournalInvalid},
    {"link to /dev/zero", Hostile::dev_zero_link, kJournalInvalid},
    {"folder", Hostile::folder, kJournalInvalid},
    {"sparse 3 GiB", Hostile::sparse_3gib, kJournalInvalid},
    {"growing", Hostile::growing, kJournalInvalid},
};

TEST(HostileCreationJournal, BecomesTheJournalMessageOnTheSelectorPage) {
  for (const auto& c : kJournalCases) {
    SCOPED_TRACE(c.label);
    test::TenantDataRoot data;
    data.write_registry(listed_all({"M1"}));
    data.make_tenant_folder("M1");
    HostileEntry entry(c.kind, data.journal_path(), test::journal_json("M2", test::kOperationA, "reserved"),
                       kJournalMaxBytes);
    if (entry.skip()) {
      std::printf("[ SKIPPED ROW ] %s: %s\n", c.label, entry.skip()->c_str());
      continue;
    }
    const StartupDecision decision = decide_startup();
    EXPECT_TRUE(decision.view.selectionRequired);
    EXPECT_EQ(decision.view.message, c.message);
    EXPECT_EQ(decision.view.tenants, listed_all({"M1"}));
  }
}

}  // namespace
}  // namespace belvanto
