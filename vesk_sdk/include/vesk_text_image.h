/* Text banner renderer exported by libvesk_keyboard_sdk.so. */
#ifndef VESK_TEXT_IMAGE_H
#define VESK_TEXT_IMAGE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef VESK_SDK_EXPORT
#define VESK_SDK_EXPORT __attribute__((visibility("default")))
#endif

/* Bitmap size bounds in pixels. */
typedef struct SizeLimits {
  int32_t minWidth;
  int32_t maxWidth;
  int32_t minHeight;
  int32_t maxHeight;
} SizeLimits;

/* A BMP file image (32 bits a pixel: blue, green, red, straight alpha; rows from the top). */
typedef struct TextImage {
  uint8_t* data; /* malloc'ed, length bytes */
  int32_t length;
  int32_t width;
  int32_t height;
} TextImage;

/* One line of white text on a transparent bitmap. Returns a malloc'ed record whose data is
 * malloc'ed too; the caller frees both. NULL only when memory runs out. */
VESK_SDK_EXPORT TextImage* CreateImageWithText(const char* fontName, const char* text, bool bold,
                                               bool italic, bool underline, bool strikethrough,
                                               SizeLimits limits, double fontSize);

/* Fills *image (its data then belongs to the caller, who frees it); flags: non-zero is yes.
 * *image is zeroed when memory runs out. */
VESK_SDK_EXPORT void CreateImageWithTextWapper(TextImage* image, const char* fontName,
                                               const char* text, int32_t fontSize, int bold,
                                               int italic, int underline, int strikethrough,
                                               SizeLimits limits);

/* Renders "12345678" (font "Academy Engraved LET", 15 px, limits 208-1046 x 46) into the file
 * ./image.bmp of the working directory, written atomically; a failure goes to the system log.
 * The library also exports a main() that calls it and returns 0. Nothing in the library calls
 * either: they are there for a host that wants a sample rendering. */
VESK_SDK_EXPORT void testCreateImageWithText(void);

#ifdef __cplusplus
}
#endif

#endif
