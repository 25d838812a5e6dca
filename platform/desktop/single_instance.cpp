/*
 * Asks the bus for the name, repeatedly while nameWait lasts, and turns the last answer into a
 * claim. Only a name still taken leads on to activation, which either leaves the answer to the
 * caller's callback or blocks in a local event loop until it comes or activateWait passes.
 */
#include "platform/desktop/single_instance.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <memory>

namespace platform::desktop {

InstanceClaim ClaimSingleInstance(ApplicationBus& bus, const SingleInstanceRequest& request) {
  auto ownership = bus.ownName(request.name);
  if (ownership == NameOwnership::taken && request.nameWait.count() > 0) {
    QDeadlineTimer deadline(request.nameWait);
    while (ownership == NameOwnership::taken && !deadline.hasExpired()) {
      // Looked at before each pause, so a stop can take one retryPause to be noticed.
      if (request.stopRequested && request.stopRequested()) return InstanceClaim::stopped;
      QThread::msleep(static_cast<unsigned long>(request.retryPause.count()));
      ownership = bus.ownName(request.name);
    }
  }
  switch (ownership) {
    case NameOwnership::owned:
      return InstanceClaim::first;
    case NameOwnership::noBus:
      return InstanceClaim::noBus;
    case NameOwnership::taken:
      break;
  }
  if (!request.activateRunning) return InstanceClaim::running;
  if (request.activated) {
    bus.activate(request.name, request.path, request.activated);
    return InstanceClaim::running;
  }
  // Bring the running instance forward, waiting briefly for its answer (which may come at once,
  // or after this wait has given up: then it finds no loop to end).
  struct Wait {
    bool answered = false;
    QEventLoop* loop = nullptr;
  };
  // Shared with the callback, since a late answer arrives after this function has returned.
  auto wait = std::make_shared<Wait>();
  bus.activate(request.name, request.path, [wait](bool) {
    wait->answered = true;
    if (wait->loop) wait->loop->quit();
  });
  // An answer given inside activate() found no loop to quit, so none may be started.
  if (!wait->answered) {
    QEventLoop loop;
    wait->loop = &loop;
    QTimer::singleShot(request.activateWait, &loop, &QEventLoop::quit);
    loop.exec();
    wait->loop = nullptr;
  }
  return InstanceClaim::running;
}

}  // namespace platform::desktop
