// In a file of its own: only a test program that asks for the process home gets one made before
// main (a static library's object joins a program only when something in it is used).
#include "tests/support/temp_home.h"

namespace qyx::testing {

const TempHome& ProcessHome() {
  static TempHome home("qyx-test-home");
  return home;
}

namespace {
// Before main: libraries under test read the environment when they are loaded.
const bool kProcessHomeReady = (ProcessHome(), true);
}  // namespace

}  // namespace qyx::testing
