/*
 * Lets the key-event code run without touching the desktop or the user's own files. StoreFixture
 * ties the parts together: its store asks the folder callback where to read and write, reports
 * gaming mode to the interceptor and creates actions through RecordingFactory, so actions decoded
 * from a file are recording ones too. They share one ActionRuns list with those built by Make.
 */
#pragma once
// Fakes at the key-event seams: actions that record their runs, an interceptor that records the
// gaming-mode refresh, and a profile store over a private temporary maker folder.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qyx-service/internal/pkg/keyevent/event_type.h"
#include "qyx-service/internal/pkg/keyevent/profile_store.h"
#include "tests/support/temp_home.h"

namespace testsupport {

struct ActionRuns {
  std::mutex mutex;
  std::vector<std::string> runs;
  std::vector<std::string> Runs() {
    // Runs copies the list under the lock, so a caller can inspect it while actions on other
    // threads still append.
    std::lock_guard lock(mutex);
    return runs;
  }
};

class RecordingAction : public qyx::keyevent::EventType {
 public:
  RecordingAction(qyx::keyevent::ActionFields fields, std::shared_ptr<ActionRuns> runs)
      : fields_(std::move(fields)), runs_(std::move(runs)) {}
  void Do() override {
    std::lock_guard lock(runs_->mutex);
    runs_->runs.push_back(qyx::keyevent::DescribeAction(fields_));
  }
  qyx::keyevent::ActionFields Fields() const override { return fields_; }

 private:
  qyx::keyevent::ActionFields fields_;
  std::shared_ptr<ActionRuns> runs_;
};

inline qyx::keyevent::ActionFactory RecordingFactory(std::shared_ptr<ActionRuns> runs) {
  // The factory captures the shared_ptr by value, which keeps the list alive as long as the
  // factory or one of its actions exists.
  return [runs](qyx::keyevent::ActionFields fields) -> qyx::keyevent::Action {
    return std::make_shared<RecordingAction>(std::move(fields), runs);
  };
}

class RecordingInterceptor : public qyx::keyevent::CommandInterceptor {
 public:
  void SetCommandAndQDisabled(int disabled) override { q = disabled; }
  void SetCommandAndTabDisabled(int disabled) override { tab = disabled; }
  int q = -1;  // -1: never refreshed
  int tab = -1;
};

// A maker folder of its own per test, removed afterwards.
class TempFolder {
 public:
  const std::string& vesk() const { return vesk_; }

 private:
  qyx::testing::TempDir dir_{"keyevent"};
  // Initialised from dir_, so it has to stay declared after it. This folder itself is not created
  // here.
  std::string vesk_ = dir_.path() + "/VESK";
};

struct StoreFixture {
  TempFolder folder;
  std::shared_ptr<ActionRuns> runs = std::make_shared<ActionRuns>();
  RecordingInterceptor interceptor;
  // Declared last because it uses the members above: they are built before it and destroyed after
  // it. The callback captures this, so the fixture must stay at its address.
  qyx::keyevent::ProfileStore store{[this]() -> qyx::Result<std::string> { return folder.vesk(); },
                                    interceptor, RecordingFactory(runs)};

  qyx::keyevent::Action Make(qyx::keyevent::ActionFields fields) { return RecordingFactory(runs)(std::move(fields)); }
};

}  // namespace testsupport
