#pragma once
// Hardware-value observers for the keyboard displays. Registration is a no-op until the
// observers are built.
#include <stop_token>

namespace qyx::hardwareInfo {

// Start-up runs it under RunTaskSafe once per service start.
void RegisterObserver(std::stop_token stop);

}  // namespace qyx::hardwareInfo
