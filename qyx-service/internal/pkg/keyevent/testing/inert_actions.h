#pragma once
// Actions that do nothing and an interceptor that ignores the gaming-mode refresh, for the
// fuzzers and benchmarks that drive a profile store without a desktop.
#include <memory>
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

}  // namespace qyx::keyevent::testing
