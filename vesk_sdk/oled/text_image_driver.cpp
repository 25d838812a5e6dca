// The text renderer's stand-alone driver: renders one sample into ./image.bmp when a host calls
// testCreateImageWithText or the exported main. Nothing in the library calls either.
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "oled/text_image.h"
#include "qyx/atomic_file.h"
#include "vesk_text_image.h"

namespace {

constexpr char kImagePath[] = "./image.bmp";

// A reader never sees half a file; the temporary file beside it is left behind on no way out.
bool WriteImageAtomically(const uint8_t* data, size_t length) {
  return qyx::WriteFileAtomically(kImagePath, std::string_view(reinterpret_cast<const char*>(data), length)).ok();
}

}  // namespace

extern "C" VESK_SDK_EXPORT void testCreateImageWithText(void) {
  TextImage* image = vesk::oled::CreateImageWithText("Academy Engraved LET", "12345678", false, false,
                                                     false, false, SizeLimits{208, 1046, 46, 46}, 15);
  if (!image) {
    ::syslog(LOG_USER | LOG_ERR, "Failed to create image with text.");
    return;
  }
  if (!WriteImageAtomically(image->data, image->length > 0 ? static_cast<size_t>(image->length) : 0)) {
    ::syslog(LOG_USER | LOG_ERR, "Failed to write %s", kImagePath);
  }
  std::free(image->data);
  std::free(image);
}

// Exported for hosts that look it up by name; a program's own main is found before it.
VESK_SDK_EXPORT int main() {
  testCreateImageWithText();
  return 0;
}
