// build/bin/vesk_framework: stands in for the web framework program beside ferrodock-zidi in a
// build tree (tests, the demo). It takes no arguments and becomes the Node stand-in of
// tools/web-framework, which reads its port from config.json. Not installed.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main() {
  char node[] = VESK_NODE;
  char server[] = VESK_FRAMEWORK_SERVER;
  char* argv[] = {node, server, nullptr};
  ::execv(node, argv);
  std::fprintf(stderr, "vesk_framework: cannot run %s: %s\n", node, std::strerror(errno));
  return 127;
}
