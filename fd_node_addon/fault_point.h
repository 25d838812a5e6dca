#pragma once
// Named points at the add-on's boundaries (exported C functions, Node-API callbacks, observer
// callbacks). The add-on links a build in which they do nothing; its boundary tests link one that
// throws at the point named by the environment, to prove that nothing escapes a boundary.

namespace fd_addon {

void FaultPoint(const char* boundary);

}  // namespace fd_addon
