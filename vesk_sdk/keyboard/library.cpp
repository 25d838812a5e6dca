// Exported functions of the keyboard library.
#include "keyboard/keyboard.h"
#include "oled/text_image.h"
#include "utils/library_frame.h"
#include "vesk_sdk.h"
#include "vesk_text_image.h"

namespace {

// Runs when the library is loaded, before any export can be called.
struct LoadTime {
  LoadTime() { vesk::utils::LoadTimeSetUp(&vesk::keyboard::BuildTables); }
} load_time;

}  // namespace

extern "C" {

int64_t startService(void) { return vesk::utils::StartService("vesk.keyboard.log"); }

// Binds the shared entry point to this library's ProcessCommand; response and responseLength are
// passed on untouched for utils to fill in.
int Post_EntrypointReturn(const char* command, char** response, size_t* responseLength) {
  return vesk::utils::PostEntrypointReturn(&vesk::keyboard::ProcessCommand, command, response,
                                           responseLength);
}

void postNotification(const char* name, const char* message) {
  vesk::utils::PostNotification(name, message);
}

// The text banner renderer; no exception leaves the library.
TextImage* CreateImageWithText(const char* fontName, const char* text, bool bold, bool italic,
                               bool underline, bool strikethrough, SizeLimits limits,
                               double fontSize) {
  // A C++ exception must not cross into a C caller, so a failed render comes back as a null
  // pointer, which the caller has to check for.
  try {
    return vesk::oled::CreateImageWithText(fontName, text, bold, italic, underline, strikethrough,
                                           limits, fontSize);
  } catch (...) {
    return nullptr;
  }
}

// The same guard for an image the caller supplies. There is no return value, so a failure shows as
// a value-initialised TextImage.
void CreateImageWithTextWapper(TextImage* image, const char* fontName, const char* text,
                               int32_t fontSize, int bold, int italic, int underline,
                               int strikethrough, SizeLimits limits) {
  try {
    vesk::oled::CreateImageWithTextWapper(image, fontName, text, fontSize, bold, italic,
                                          underline, strikethrough, limits);
  } catch (...) {
    // Overwrites whatever the renderer had filled in before it threw; with a null image there is
    // nothing to reset.
    if (image) *image = TextImage{};
  }
}

}  // extern "C"
