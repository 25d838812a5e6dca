#pragma once
// Which process holds a listening socket.
#include <sys/types.h>

namespace qyx::testing {

// Whether process `pid` holds the socket listening on 127.0.0.1:`port`. Services of other tests
// search the same ports from 1450, so answering on the published port is not proof enough.
bool ListensOn(pid_t pid, int port);

}  // namespace qyx::testing
