/* Loads an SDK library the way a host does and runs one command:
 *   vesk_sdk_probe <library.so> <xml command> [start]
 * Prints "status=<n>" and, on success, "reply=<text>". Or calls one export without arguments:
 *   vesk_sdk_probe <library.so> --call <name>
 * ("main" as int main(void), printing "main=<n>"; any other as void name(void), printing
 * "called"). */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int64_t (*start_fn)(void);
typedef int (*post_fn)(const char*, char**, size_t*);

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <library> <command> [start]\n", argv[0]);
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  if (strcmp(argv[2], "--call") == 0 && argc > 3) {
    void* symbol = dlsym(lib, argv[3]);
    if (!symbol) {
      fprintf(stderr, "missing export %s\n", argv[3]);
      return 2;
    }
    if (strcmp(argv[3], "main") == 0) {
      printf("main=%d\n", ((int (*)(void))symbol)());
    } else {
      ((void (*)(void))symbol)();
      printf("called\n");
    }
    fflush(stdout);
    return 0;
  }
  start_fn start = (start_fn)dlsym(lib, "startService");
  post_fn post = (post_fn)dlsym(lib, "Post_EntrypointReturn");
  if (!start || !post) {
    fprintf(stderr, "missing export\n");
    return 2;
  }
  if (argc > 3 && strcmp(argv[3], "start") == 0) start();
  char* reply = NULL;
  size_t length = 0;
  int status = post(argv[2], &reply, &length);
  printf("status=%d\n", status);
  if (status == 0) {
    printf("reply=%.*s\n", (int)length, reply);
    free(reply);
  }
  fflush(stdout);
  dlclose(lib);
  return 0;
}
