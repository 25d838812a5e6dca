#pragma once
// The service's key-event entry points: the input-report handler the transports call and the
// profile loading hot-plug and the devices call. They run on the process's profile store, whose
// files live in the maker folder (the HTTP API's profile requests reach it through Store()).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "qyx-service/internal/pkg/keyevent/dispatcher.h"
#include "qyx-service/internal/pkg/keyevent/profile_store.h"
#include "qyx/records.h"

namespace qyx::keyevent {

// The service's event handler: one input report of one device. Sends the report's device events
// to the web framework, then shows the desktop or runs the bound action.
void HandleKeyboardKeyEvent(const qyx::records::KeyEventData& data);

void LoadProfileData(const std::string& serial_number);
void UnLoadProfileData(const std::string& serial_number);

// The process's profile store.
ProfileStore& Store();

// The quit and switch interception flags the gaming-mode refresh sets; the event tap reads them.
struct CommandFlags : CommandInterceptor {
  std::atomic<int> commandQDisabled{0};
  std::atomic<int> commandTabDisabled{0};
  void SetCommandAndQDisabled(int disabled) override;
  void SetCommandAndTabDisabled(int disabled) override;
  // The interceptor that acts on the flags (the desktop input); it gets the current flags at once
  // and every change after.
  void Forward(std::shared_ptr<CommandInterceptor> next);

 private:
  std::mutex forward_mutex_;  // guards next_; taken after the profile store's lock
  std::shared_ptr<CommandInterceptor> next_;
};
CommandFlags& ProcessCommandFlags();

// Where a decision goes: the framework's alert, the desktop, the bound action. The desktop layer
// installs its own; by default events go to the web framework and the rest is logged.
struct Effects {
  std::function<void(const std::string& event)> alert;
  std::function<void()> showDesktop;
};
void UseEffects(Effects effects);
// Makes the runnable actions of read or assigned bindings.
void UseActionFactory(ActionFactory make);

// Runs one decision: the events in order, then the desktop or the action.
void Execute(const Decision& decision, const Effects& effects);

// The event-tap service; start-up runs it under RunTaskSafe. Returns when stop is requested.
void StartEventService(std::stop_token stop);

}  // namespace qyx::keyevent
