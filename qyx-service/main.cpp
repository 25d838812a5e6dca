#include "startup.h"

int main() {
  startService(false);
  return 0;
}
