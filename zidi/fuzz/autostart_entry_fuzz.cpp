// libFuzzer target for the autostart entry: reading a user's entry (whether it was switched off)
// and quoting a program path into an Exec value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/desktop/autostart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)platform::desktop::EntryDisabledByUser(text);
  auto exec = platform::desktop::DesktopEntryExec("/" + text, {text});
  if (exec.ok()) {
    // A written Exec never holds a control character and always starts with the quoted program.
    for (unsigned char c : *exec) {
      if (c < 0x20 || c == 0x7f) std::abort();
    }
    if (exec->empty() || (*exec)[0] != '"') std::abort();
  }
  return 0;
}
