#pragma once
// Fatal errors: a broken invariant ends the current thread's work abnormally. The text goes to
// standard error at once; the exception unwinds the thread, leaving every shared value it held
// damaged, and whoever owns the thread turns it into the process's end.
#include <cstdio>
#include <stdexcept>
#include <string>

namespace belvanto {

// The exception of a fatal error whose text is on standard error already.
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fatal_error(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  throw FatalError(text);
}

}  // namespace belvanto
