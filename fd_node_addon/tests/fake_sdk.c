/* A stand-in SDK library with the exports the add-on's Library class looks up. Which exports
 * exist is chosen at build time; the replies depend on the command text. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

#ifdef FAKE_HAS_START
/* Typed as the SDK libraries' startService: a 64-bit status. */
EXPORT int64_t startService(void) {
  printf("fake startService called\n");
  fflush(stdout);
  return 0;
}
#endif

#ifdef FAKE_HAS_POST
static int reply_with(const char* text, size_t length, char** response, size_t* response_length) {
  char* buffer = malloc(length + 1);
  if (buffer == NULL) return 1;
  memcpy(buffer, text, length);
  buffer[length] = '\0';
  *response = buffer;
  *response_length = length;
  return 0;
}

/* "fail:<n>" answers status n; "empty" an empty reply; "nul" a reply holding a NUL byte;
 * "echo:<text>" the text; anything else "true". */
EXPORT int Post_EntrypointReturn(const char* command, char** response, size_t* response_length) {
  if (strncmp(command, "fail:", 5) == 0) return atoi(command + 5);
  if (strcmp(command, "empty") == 0) return reply_with("", 0, response, response_length);
  if (strcmp(command, "nul") == 0) return reply_with("a\0b", 3, response, response_length);
  if (strncmp(command, "echo:", 5) == 0) return reply_with(command + 5, strlen(command + 5), response, response_length);
  return reply_with("true", 4, response, response_length);
}
#endif
