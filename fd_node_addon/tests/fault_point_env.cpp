// Boundary tests' fault points: FD_ADDON_THROW_AT names the one point that throws.
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "fault_point.h"

namespace fd_addon {

void FaultPoint(const char* boundary) {
  const char* wanted = std::getenv("FD_ADDON_THROW_AT");
  if (wanted != nullptr && boundary != nullptr && std::strcmp(wanted, boundary) == 0) {
    throw std::runtime_error(std::string("injected fault at ") + boundary);
  }
}

}  // namespace fd_addon
