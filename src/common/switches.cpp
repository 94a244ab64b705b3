#include "common/switches.h"

namespace belvanto {

bool has_switch(const std::vector<std::string>& args, std::string_view name) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == name) return true;
  }
  return false;
}

}  // namespace belvanto
