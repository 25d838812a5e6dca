#pragma once
// Actions that do nothing, an interceptor that ignores the gaming-mode refresh, and a profile store
// held in memory, for the fuzzers and benchmarks that drive a profile store without a desktop.
#include <memory>
#include <string>
#include <utility>

#include "qyx-service/internal/pkg/keyevent/event_type.h"
#include "qyx-service/internal/pkg/keyevent/profile_store.h"

namespace qyx::keyevent::testing {

// Keeps its fields and does nothing when run.
class Inert : public EventType {
 public:
  explicit Inert(ActionFields fields) : fields_(std::move(fields)) {}
  void Do() override {}
  ActionFields Fields() const override { return fields_; }

 private:
  ActionFields fields_;
};

inline Action MakeInert(ActionFields fields) { return std::make_shared<Inert>(std::move(fields)); }

class NoInterceptor : public CommandInterceptor {
 public:
  void SetCommandAndQDisabled(int) override {}
  void SetCommandAndTabDisabled(int) override {}
};

// A profile store with no folder: every serial is held in memory and nothing touches the disk.
struct InMemoryProfileStore {
  explicit InMemoryProfileStore(ActionFactory make = MakeInert)
      : store([]() -> Result<std::string> { return Error{"held in memory"}; }, interceptor, std::move(make)) {}

  NoInterceptor interceptor;
  ProfileStore store;
};

}  // namespace qyx::keyevent::testing
