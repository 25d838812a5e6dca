/*
 * Ends the event loop with status 0 once a stop signal makes the descriptor readable;
 * `stopSignals` must outlive the returned notifier, whose handler refers to it.
 */
#include "platform/desktop/quit_on_stop_signals.h"

namespace platform::desktop {

std::unique_ptr<QSocketNotifier> QuitOnStopSignals(qyx::StopSignals& stopSignals, QCoreApplication& app) {
  if (!stopSignals.ok()) return nullptr;
  auto notifier = std::make_unique<QSocketNotifier>(stopSignals.fd(), QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, &app, [&stopSignals, &app] {
    // Takes every pending signal, or the descriptor would stay readable.
    while (stopSignals.take()) {
    }
    app.exit(0);
  });
  return notifier;
}

}  // namespace platform::desktop
