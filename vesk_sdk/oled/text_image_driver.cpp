// The text renderer's stand-alone driver: renders one sample into ./image.bmp when a host calls
// testCreateImageWithText or the exported main. Nothing in the library calls either.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "oled/text_image.h"
#include "vesk_text_image.h"

namespace {

constexpr char kImagePath[] = "./image.bmp";

// Writes the bytes to a new file beside ./image.bmp and renames it into place, so a reader never
// sees half a file; the new file is left behind on no way out.
bool WriteImageAtomically(const uint8_t* data, size_t length) {
  char temporary[] = "./image.bmp.XXXXXX";
  const int fd = ::mkostemp(temporary, O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0644) == 0;
  for (size_t done = 0; ok && done < length;) {
    const ssize_t n = ::write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temporary, kImagePath) == 0;
  if (!ok) ::unlink(temporary);
  return ok;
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
