#pragma once
// Stand-in programs for the backend tests, all of them this test executable: the recorder
// writes down what a backend receives (arguments, environment, standard input, its standard
// handles) to the file named by BELVANTO_TEST_RECORD, and then stays (or ends when
// BELVANTO_TEST_BACKEND_MODE is "exit").
#include <filesystem>
#include <map>
#include <string>

namespace belvanto::test {

inline constexpr const char* kRecorderHelper = "backend_recorder";

// A program folder of its own: a copy of this test executable (run it with "--helper ...")
// and, when with_backend is set, a copy standing in for the backend.
struct ProgramFolder {
  std::filesystem::path folder;
  std::filesystem::path tests;    // this executable's copy
  std::filesystem::path backend;  // where the launch looks for the backend
};
ProgramFolder make_program_folder(const std::filesystem::path& folder, bool with_backend);

// The open descriptors of this process in rising order, "0,1,2" (Linux); "n/a" where the system
// offers no such list.
std::string open_descriptors();

// "key=value" lines (the first "=" splits) into a map; repeated keys keep the last value.
std::map<std::string, std::string> parse_lines(const std::string& text);

}  // namespace belvanto::test
