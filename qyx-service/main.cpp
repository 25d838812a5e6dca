#include "qyx-service/startup.h"

int main() {
  qyx::startService(false);
  return 0;
}
