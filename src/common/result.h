#pragma once
// Results of the shell's operations: a value, or an Error. The error's text is a complete
// German sentence that reaches the page, a message box or the start-up log unchanged; a
// failed system or web-view call carries its code as well ("Win32 <code>",
// "HRESULT 0x...") for the caller that words the sentence around it. Its kind tells the
// caller what happened where the text alone would not, and its stage names where it
// happened: the step of a sequence as its report names it ("Backend-Handshake"), or the
// system call that failed.
//
// A function's straight path reads top to bottom, each failing step leaving in one line:
//   TRY(write_record(path, record));                  // a Status: pass its error on
//   ASSIGN_OR_RETURN(auto text, read_text(path));     // a Result<T>: take the value or pass on
#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace belvanto {

struct Error {
  enum class Kind : std::uint8_t {
    text,          // the text says everything
    win32,         // a system call failed with a Win32 code
    hresult,       // a web-view call failed with an HRESULT
    lock_damaged,  // a shared value's earlier holder left abnormally
    ended,         // the other side ended before it answered
    // An HTTP answer that was stopped before it was taken whole:
    head_size,     // its raw head is empty or larger than the limit
    head_refused,  // the caller's check refused its head
    body_size,     // its body is larger than the limit
    body_length,   // its Content-Length fields do not name one length, or the body is longer
    body_room,     // its body found no room beside what the other answers hold
    // A thread of its own that was to build something:
    not_started,  // it could not be started: the code is the system's, the text its wording
    aborted,      // its body left by an exception: the text is the exception's
    // A request that the shell answers itself with a refusal: the code names which.
    refused,
  };

  Error() = default;
  explicit Error(std::string error_text) : text(std::move(error_text)) {}
  explicit Error(const char* error_text) : text(error_text) {}
  Error(Kind error_kind, std::int64_t error_code, std::string error_text = {})
      : text(std::move(error_text)), kind(error_kind), code(error_code) {}

  std::string text;
  Kind kind = Kind::text;
  // The Win32 code (kinds win32 and not_started) or the HRESULT (kind hresult, signed as the
  // web view gives it); 0 otherwise.
  std::int64_t code = 0;
  // The system's own code where `code` only stands in for it (the errno of a failed call on
  // Linux), so that its words can be given; 0 where there is none.
  std::int32_t system_code = 0;
  // Where it failed, for the caller that names it; empty where the text says all.
  std::string stage;

  bool operator==(const Error&) const = default;
};

template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  // Compared as the std::expected it is: with another result (the value or the error,
  // whichever both hold) or with a plain value. Written out so that the comparison does not
  // have to choose between std::expected's own forms through the base class.
  template <typename U>
    requires std::is_same_v<U, Result>
  friend bool operator==(const Result& a, const U& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  template <typename U>
    requires(!std::is_same_v<U, Result> && !std::is_void_v<T>)
  friend bool operator==(const Result& a, const U& value) {
    return a.has_value() && *a == value;
  }
};

using Status = Result<void>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> fail(std::string text) { return fail(Error(std::move(text))); }
inline std::unexpected<Error> fail(const char* text) { return fail(Error(text)); }

inline std::unexpected<Error> fail_win32(std::uint32_t code, std::string text = {}) {
  return fail(Error(Error::Kind::win32, code, std::move(text)));
}

inline std::unexpected<Error> fail_hresult(std::int32_t code, std::string text = {}) {
  return fail(Error(Error::Kind::hresult, code, std::move(text)));
}

// The error as the failure of a named stage.
inline Error error_at(std::string stage, Error error) {
  error.stage = std::move(stage);
  return error;
}
inline std::unexpected<Error> fail_at(std::string stage, Error error) {
  return fail(error_at(std::move(stage), std::move(error)));
}
inline std::unexpected<Error> fail_at(std::string stage, std::string text) {
  return fail_at(std::move(stage), Error(std::move(text)));
}

inline Status ok() { return {}; }

}  // namespace belvanto

#define BELVANTO_RESULT_CONCAT_INNER(a, b) a##b
#define BELVANTO_RESULT_CONCAT(a, b) BELVANTO_RESULT_CONCAT_INNER(a, b)

// Evaluates expr (a Result or Status); on failure the enclosing function returns its error.
#define TRY(expr)                                                                           \
  do {                                                                                      \
    auto&& belvanto_try_result = (expr);                                                    \
    if (!belvanto_try_result) return std::unexpected(std::move(belvanto_try_result).error()); \
  } while (false)

// Evaluates expr (a Result<T>); on failure the enclosing function returns its error, else the
// value is moved into lhs (a declaration such as `auto name` or an existing variable).
#define ASSIGN_OR_RETURN(lhs, expr) \
  BELVANTO_ASSIGN_OR_RETURN_IMPL(BELVANTO_RESULT_CONCAT(belvanto_try_result_, __LINE__), lhs, expr)
#define BELVANTO_ASSIGN_OR_RETURN_IMPL(result, lhs, expr)            \
  auto&& result = (expr);                                            \
  if (!result) return std::unexpected(std::move(result).error());    \
  lhs = std::move(*result)
