/*
 * Turns one input report into effects: the report is decided against the process-wide profile
 * store, then its events, desktop request and action are carried out. The store and the command
 * flags are function-local statics, built on first use, and the store reports gaming-mode changes
 * to the flags. Two replaceable hooks under one mutex set where effects go and how actions are
 * built, with defaults until they are installed.
 */
#include "qyx-service/internal/pkg/keyevent/keyevent.h"

#include <memory>
#include <mutex>
#include <utility>

#include "qyx/alert.h"
#include "qyx/config.h"
#include "qyx/logger.h"

namespace qyx::keyevent {
namespace {

// An action read from a file before the desktop layer is in: kept and saved, logged when run.
class PendingAction : public EventType {
 public:
  explicit PendingAction(ActionFields fields) : fields_(std::move(fields)) {}
  void Do() override { QLOG_DEBUG("No desktop layer to run %s", fields_.Type.c_str()); }
  ActionFields Fields() const override { return fields_; }

 private:
  ActionFields fields_;
};

std::mutex g_seams_mutex;  // guards the two seams below
Effects g_effects;
ActionFactory g_make;

// Works on a copy, so the hooks run after the mutex is released. Each member falls back on its
// own: installing only showDesktop keeps the default alert.
Effects CurrentEffects() {
  std::lock_guard lock(g_seams_mutex);
  Effects effects = g_effects;
  if (!effects.alert) effects.alert = qyx::vesk::Alert;
  if (!effects.showDesktop) effects.showDesktop = [] { QLOG_DEBUG("No desktop layer to show the desktop"); };
  return effects;
}

Action MakeAction(ActionFields fields) {
  ActionFactory make;
  {
    // The factory is copied out and called unlocked; one that called UseActionFactory under this
    // mutex would deadlock.
    std::lock_guard lock(g_seams_mutex);
    make = g_make;
  }
  if (make) return make(std::move(fields));
  return std::make_shared<PendingAction>(std::move(fields));
}

}  // namespace

void CommandFlags::SetCommandAndQDisabled(int disabled) {
  std::lock_guard lock(forward_mutex_);
  commandQDisabled = disabled != 0 ? 1 : 0;
  if (next_) next_->SetCommandAndQDisabled(commandQDisabled);
}

void CommandFlags::SetCommandAndTabDisabled(int disabled) {
  std::lock_guard lock(forward_mutex_);
  commandTabDisabled = disabled != 0 ? 1 : 0;
  if (next_) next_->SetCommandAndTabDisabled(commandTabDisabled);
}

void CommandFlags::Forward(std::shared_ptr<CommandInterceptor> next) {
  std::lock_guard lock(forward_mutex_);
  next_ = std::move(next);
  // Replaying the flags under the lock the setters take means no change can slip between
  // installing next and its first update. A null next just ends forwarding.
  if (next_) {
    next_->SetCommandAndQDisabled(commandQDisabled);
    next_->SetCommandAndTabDisabled(commandTabDisabled);
  }
}

CommandFlags& ProcessCommandFlags() {
  static CommandFlags flags;
  return flags;
}

ProfileStore& Store() {
  // MakeAction looks up the factory on each call, so one installed later serves later bindings,
  // while actions already made stay as they are.
  static ProfileStore store([] { return qyx::config::GetApplicationSupportPath("VESK"); }, ProcessCommandFlags(),
                            MakeAction);
  return store;
}

void UseEffects(Effects effects) {
  std::lock_guard lock(g_seams_mutex);
  g_effects = std::move(effects);
}

void UseActionFactory(ActionFactory make) {
  std::lock_guard lock(g_seams_mutex);
  g_make = std::move(make);
}

void Execute(const Decision& decision, const Effects& effects) {
  for (const auto& event : decision.events) effects.alert(event);
  if (decision.showDesktop) effects.showDesktop();
  if (decision.action) decision.action->Do();
}

void HandleKeyboardKeyEvent(const qyx::records::KeyEventData& data) {
  // The store's lock is released when the decision is made; events and actions run without it.
  Decision decision = DecideKeyEvent(data, Store());
  Execute(decision, CurrentEffects());
}

void LoadProfileData(const std::string& serial_number) { Store().LoadProfileData(serial_number); }
void UnLoadProfileData(const std::string& serial_number) { Store().UnLoadProfileData(serial_number); }

}  // namespace qyx::keyevent
