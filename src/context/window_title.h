#pragma once
// The title of the window of a directly started tenant.
#include <string>

namespace belvanto {

// BELVANTO_WINDOW_TITLE unchanged when it holds non-blank Unicode text, else "Belvanto".
std::string window_title();

}  // namespace belvanto
