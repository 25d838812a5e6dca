#pragma once
// Which process holds a listening socket; a loopback port free a moment ago.
#include <sys/types.h>

namespace qyx::testing {

// Whether process `pid` holds the socket listening on 127.0.0.1:`port`. Services of other tests
// search the same ports from 1450, so answering on the published port is not proof enough.
bool ListensOn(pid_t pid, int port);

// A TCP port on 127.0.0.1 that was free when asked (the kernel's pick), for a program that takes
// its port from the test. Another program may take it meanwhile: use it at once.
int FreeLoopbackPort();

}  // namespace qyx::testing
