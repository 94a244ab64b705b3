#pragma once
// The few process facts the stand-in backend needs from its system.
#include <cstdint>
#include <string>
#include <string_view>

namespace belvanto::double_backend {

std::uint32_t own_pid();
// Standard input and output as raw bytes; a write to a closed output is an error, not a signal.
void prepare_stdio();
// Everything on standard input up to its end.
std::string read_all_stdin();
// Writes and flushes; failures (the reader has closed the pipe) are ignored.
void write_stdout(std::string_view bytes);

}  // namespace belvanto::double_backend
