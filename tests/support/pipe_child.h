#pragma once
// A real child process with pipes on its standard input and output, for the tests that speak
// to the stand-in backend the way the shell does: write the release byte, close the input,
// read the first output line. Standard error goes to a file that errors() reads.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace belvanto::test {

// Changes to the inherited environment, for this child only: a value sets, none removes.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

class PipeChild {
 public:
  static PipeChild start(const std::filesystem::path& exe, const std::vector<std::string>& args,
                         const EnvChanges& env = {});

  PipeChild(PipeChild&& other) noexcept;
  PipeChild& operator=(PipeChild&&) = delete;
  PipeChild(const PipeChild&) = delete;
  ~PipeChild();

  // Whether the system started the program at all.
  bool started() const;
  // Why the system did not start it; empty when it did.
  std::string start_error() const;
  bool write_stdin(std::string_view bytes);
  void close_stdin();
  // The bytes up to and including the first line feed, waiting at most timeout; absent when
  // the time passes or the output ends first (what arrived is then left in pending()).
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Reads until the output ends or the time passes; returns everything not yet taken.
  std::string read_rest(std::chrono::milliseconds timeout);
  std::string pending() const;
  void close_stdout();

  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  bool running();
  void kill();
  std::uint32_t pid() const;
  std::string errors() const;

 private:
  PipeChild() = default;
  // One read of whatever has arrived, waiting at most timeout; false at the end of the output.
  bool read_some(std::chrono::milliseconds timeout);
  struct State;
  State* state_ = nullptr;
};

// The stand-in backend beside the test executable.
std::filesystem::path backend_double_executable();

}  // namespace belvanto::test
