#pragma once
// An application bus for tests: no D-Bus. Names "owned" are the ones the test says; calls are
// recorded; waits end when the test makes a name owned or lets them time out. Emit the base's
// signals directly to play a caller.
#include <set>
#include <utility>
#include <vector>

#include "platform/desktop/application_bus.h"

namespace platform::desktop::testing {

class FakeApplicationBus final : public ApplicationBus {
  Q_OBJECT

 public:
  struct Call {
    QString name;
    QString path;
    bool operator==(const Call& other) const = default;
  };

  explicit FakeApplicationBus(QObject* parent = nullptr) : ApplicationBus(parent) {}

  // What the test sets.
  bool busPresent = true;
  NameOwnership ownAnswer = NameOwnership::owned;
  TerminateOutcome terminateAnswer = TerminateOutcome::gone;

  // What was asked.
  std::vector<QString> ownedNames;
  std::vector<QString> exportedPaths;
  std::vector<Call> activations;
  std::vector<Call> quits;
  std::vector<Call> terminations;

  void setOwner(const QString& name, bool owned = true) {
    if (!owned) {
      owners_.erase(name);
      return;
    }
    owners_.insert(name);
    auto waits = std::move(waits_);
    waits_.clear();
    for (auto& [waited, done] : waits) {
      if (waited == name) {
        done(true);
      } else {
        waits_.emplace_back(waited, std::move(done));
      }
    }
  }
  // Every pending waitForOwner ends as if its limit had passed.
  void expireWaits() {
    auto waits = std::move(waits_);
    waits_.clear();
    for (auto& wait : waits) wait.second(false);
  }
  std::size_t pendingWaits() const { return waits_.size(); }

  bool connected() const override { return busPresent; }
  NameOwnership ownName(const QString& name) override {
    ownedNames.push_back(name);
    return busPresent ? ownAnswer : NameOwnership::noBus;
  }
  bool exportApplication(const QString& path) override {
    exportedPaths.push_back(path);
    return busPresent;
  }
  bool hasOwner(const QString& name) override { return busPresent && owners_.count(name) != 0; }
  void activate(const QString& name, const QString& path, Done done) override {
    activations.push_back({name, path});
    if (done) done(hasOwner(name));
  }
  void quit(const QString& name, const QString& path, Done done) override {
    quits.push_back({name, path});
    if (done) done(hasOwner(name));
  }
  void waitForOwner(const QString& name, std::chrono::milliseconds, Done done) override {
    if (!busPresent) return done(false);
    if (hasOwner(name)) return done(true);
    waits_.emplace_back(name, std::move(done));
  }
  void terminate(const QString& name, const QString& path, std::function<void(TerminateOutcome)> done,
                 std::chrono::milliseconds) override {
    terminations.push_back({name, path});
    if (done) done(busPresent ? terminateAnswer : TerminateOutcome::noBus);
  }

 private:
  std::set<QString> owners_;
  std::vector<std::pair<QString, Done>> waits_;
};

}  // namespace platform::desktop::testing
