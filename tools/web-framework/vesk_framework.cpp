// build/bin/vesk_framework: stands in for the web framework program beside ferrodock-zidi in a
// build tree (tests, the demo). It takes no arguments and becomes the Node stand-in of
// tools/web-framework, which reads its port from config.json and its add-on, SDK libraries and
// battery period from the environment it inherits (QYX_ADDON, VESK_KEYBOARD_SDK, VESK_MOUSE_SDK,
// VESK_POWER_EVERY_MS; scripts/run.sh sets them), so the copy that Ferrodock Zidi starts after the
// first one ended is the same as the first. Not installed.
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
