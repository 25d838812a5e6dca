/*
 * Installs a Qt message handler for as long as a guard object lives, and ends the process from
 * inside that handler when the display cannot be opened or its connection breaks. DisplayOpening
 * holds messages back and replays them when it goes; DisplayLossEnd passes each one on and then
 * checks the X connection. Handlers are plain functions, so both guards keep their data in one
 * shared state under a mutex. That state has a single `previous` handler, so the two guards must
 * not overlap in time.
 */
#include "platform/desktop/display.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QString>
#include <QThread>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::desktop {
namespace {

// An owned copy, because the pointers in a QMessageLogContext are good only during the handler's
// call. File, line and function are not kept, so PassOn gives null for them.
struct HeldMessage {
  QtMsgType type;
  QByteArray category;
  QString text;
};

// What the two handlers share. Never destroyed: a message may come while the process exits.
struct HandlerState {
  std::mutex mutex;  // guards every member
  QtMessageHandler previous = nullptr;
  std::string program;
  std::vector<HeldMessage> held;
  std::function<void()> end;
  bool ending = false;
};

HandlerState& State() {
  static auto* state = new HandlerState;
  return *state;
}

void PassOn(QtMessageHandler handler, const HeldMessage& message) {
  const QMessageLogContext context(nullptr, 0, nullptr, message.category.constData());
  handler(message.type, context, message.text);
}

void OpeningHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  HandlerState& state = State();
  std::lock_guard lock(state.mutex);
  if (type != QtFatalMsg) {
    state.held.push_back({type, QByteArray(context.category ? context.category : ""), text});
    return;
  }
  // The only fatal message of the application object's construction: no platform could be
  // opened. The platform's own message names the display it tried.
  QString reason;
  // The first non-empty platform message gives the reason. With DISPLAY=:5, a held "could not
  // connect to display :5" gives "<program>: no display to open (DISPLAY=:5): could not connect to
  // display :5".
  for (const auto& message : state.held) {
    if (message.category.startsWith("qt.qpa") && !message.text.trimmed().isEmpty()) {
      reason = message.text.trimmed();
      break;
    }
  }
  // Without such a message, the first line of the fatal text has to do.
  if (reason.isEmpty()) reason = text.section('\n', 0, 0).trimmed();
  const QByteArray display = qgetenv("DISPLAY");
  const std::string line = state.program + ": no display to open (DISPLAY" +
                           (display.isEmpty() ? std::string(" unset") : "=" + display.toStdString()) +
                           "): " + reason.toStdString() + "\n";
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  // Qt aborts once a handler returns from a fatal message, so this one does not return. _Exit
  // skips the stdio flush, hence the flushes above.
  std::_Exit(1);
}

bool OnMainThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

void LossHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  HandlerState& state = State();
  QtMessageHandler previous = nullptr;
  {
    std::lock_guard lock(state.mutex);
    previous = state.previous;
  }
  // Called without the lock: the mutex is not recursive, and a handler that logs would come back
  // here and block.
  if (previous) previous(type, context, text);
  // Qt's X11 platform writes its message about the broken connection here, then calls exit(1).
  if (!OnMainThread() || !DisplayConnectionLost()) return;
  std::function<void()> end;
  {
    std::lock_guard lock(state.mutex);
    // Messages written by `end` itself enter this handler again on the same thread. They are still
    // passed on, but `ending` keeps them from starting `end` a second time.
    if (state.ending || !state.end) return;
    state.ending = true;
    end = state.end;
  }
  end();
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

DisplayOpening::DisplayOpening(std::string program) {
  HandlerState& state = State();
  std::lock_guard lock(state.mutex);
  state.program = std::move(program);
  state.held.clear();
  // Installed under the lock, so a message from another thread waits until `previous` is set.
  state.previous = qInstallMessageHandler(OpeningHandler);
}

DisplayOpening::~DisplayOpening() {
  HandlerState& state = State();
  std::vector<HeldMessage> held;
  QtMessageHandler previous = nullptr;
  {
    std::lock_guard lock(state.mutex);
    previous = state.previous;
    held = std::move(state.held);
    state.held.clear();
  }
  // The old handler is back before the replay, and the lock is already free, so whatever the
  // replay logs takes the normal way.
  qInstallMessageHandler(previous);
  if (previous) {
    for (const auto& message : held) PassOn(previous, message);
  }
}

DisplayLossEnd::DisplayLossEnd(std::function<void()> end) {
  HandlerState& state = State();
  std::lock_guard lock(state.mutex);
  state.end = std::move(end);
  state.ending = false;
  state.previous = qInstallMessageHandler(LossHandler);
}

DisplayLossEnd::~DisplayLossEnd() {
  HandlerState& state = State();
  QtMessageHandler previous = nullptr;
  {
    std::lock_guard lock(state.mutex);
    previous = state.previous;
  }
  qInstallMessageHandler(previous);
  std::lock_guard lock(state.mutex);
  state.end = nullptr;
}

bool DisplayConnectionLost() {
  const auto* app = qobject_cast<const QGuiApplication*>(QCoreApplication::instance());
  if (!app) return false;
  const auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
  // On a platform other than X11 there is no such interface, and the answer is false.
  if (!x11 || !x11->connection()) return false;
  return xcb_connection_has_error(x11->connection()) != 0;
}

}  // namespace platform::desktop
