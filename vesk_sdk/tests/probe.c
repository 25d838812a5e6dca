/* Loads an SDK library the way a host does and runs one command:
 *   vesk_sdk_probe <library.so> <xml command> [start]
 * Prints "status=<n>" and, on success, "reply=<text>". With "start --fork <ms>,<ms>,..." it then,
 * for each pause, sends the command, waits that long and forks a child that sends it once more
 * and ends through exit(); it prints "child <ms>: exit=<n>", or "child <ms>: hung" when the child
 * has not ended 10 s later (it is killed then). Or calls one export without arguments:
 *   vesk_sdk_probe <library.so> --call <name>
 * ("main" as int main(void), printing "main=<n>"; any other as void name(void), printing
 * "called"). */
#include <dlfcn.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

typedef int64_t (*start_fn)(void);
typedef int (*post_fn)(const char*, char**, size_t*);

static void sleep_ms(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

static void post_once(post_fn post, const char* command) {
  char* reply = NULL;
  size_t length = 0;
  if (post(command, &reply, &length) == 0) free(reply);
}

/* One child per pause in `pauses` ("0,10,100"), as the usage above says. */
static void fork_children(post_fn post, const char* command, const char* pauses) {
  for (const char* at = pauses; *at;) {
    char* end = NULL;
    long ms = strtol(at, &end, 10);
    if (end == at) break;
    post_once(post, command);
    sleep_ms(ms);
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
      post_once(post, command);
      exit(0);
    }
    int status = 0;
    int waited = 0;
    while (child > 0 && waitpid(child, &status, WNOHANG) == 0 && waited < 2000) {
      sleep_ms(5);
      ++waited;
    }
    if (child > 0 && waited >= 2000) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      printf("child %ld: hung\n", ms);
    } else {
      printf("child %ld: exit=%d\n", ms, child > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    at = *end == ',' ? end + 1 : end;
  }
}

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
  if (argc > 5 && strcmp(argv[4], "--fork") == 0) {
    fork_children(post, argv[2], argv[5]);
    fflush(stdout);
    return 0;
  }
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
