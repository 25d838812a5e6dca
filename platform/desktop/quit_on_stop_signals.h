#pragma once
// The stop signals (SIGTERM, SIGINT) in a Qt application: they end its event loop with status 0,
// as the application's own quit does.
#include <QCoreApplication>
#include <QSocketNotifier>

#include <memory>

#include "qyx/stop_signals.h"

namespace platform::desktop {

// Watches `stopSignals` (made without a watcher thread) on the calling thread's event loop until the
// notifier goes; a signal that arrived earlier ends the loop as soon as it runs. Nothing when
// `stopSignals` caught nothing.
std::unique_ptr<QSocketNotifier> QuitOnStopSignals(qyx::StopSignals& stopSignals, QCoreApplication& app);

}  // namespace platform::desktop
