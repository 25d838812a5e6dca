#pragma once
// Desktop notifications for tests: nothing is shown; every call is recorded, ids count up from 1
// (a replacement keeps its id), and the test plays clicks and closes through the signals.
#include <algorithm>
#include <vector>

#include "platform/desktop/desktop_notifications.h"

namespace platform::desktop::testing {

class FakeNotifications final : public DesktopNotifications {
  Q_OBJECT

 public:
  struct Shown {
    Id id = 0;
    QString title;
    QString body;
    Id replacesId = 0;
  };

  explicit FakeNotifications(QObject* parent = nullptr) : DesktopNotifications(parent) {}

  // What the test sets: whether a server answers (authorisation, and whether notify shows), and
  // whether notify answers only when the test calls answerPending() (a server that takes time).
  bool serverPresent = true;
  bool deferAnswers = false;

  // What was asked.
  std::vector<Shown> shown;
  std::vector<Id> closes;
  int authorizationRequests = 0;

  // The ids shown and not closed since.
  const std::vector<Id>& open() const { return open_; }

  void requestAuthorization(std::function<void(bool granted)> done) override {
    ++authorizationRequests;
    if (done) done(serverPresent);
  }
  void notify(const QString& title, const QString& body, Id replacesId, DesktopNotifications::Shown done) override {
    if (deferAnswers) {
      pending_.push_back([this, title, body, replacesId, done] { answer(title, body, replacesId, done); });
      return;
    }
    answer(title, body, replacesId, done);
  }
  // Answers the notify calls held back so far, in order.
  void answerPending() {
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& p : pending) p();
  }
  std::size_t pendingAnswers() const { return pending_.size(); }

  void close(Id id) override {
    closes.push_back(id);
    open_.erase(std::remove(open_.begin(), open_.end(), id), open_.end());
  }

 private:
  void answer(const QString& title, const QString& body, Id replacesId, const DesktopNotifications::Shown& done) {
    if (!serverPresent) {
      if (done) done(std::nullopt, QStringLiteral("no notification server"));
      return;
    }
    const Id id = replacesId != 0 ? replacesId : ++lastId_;
    if (std::find(open_.begin(), open_.end(), id) == open_.end()) open_.push_back(id);
    shown.push_back({id, title, body, replacesId});
    if (done) done(id, QString());
  }

  Id lastId_ = 0;
  std::vector<std::function<void()>> pending_;
  std::vector<Id> open_;
};

}  // namespace platform::desktop::testing
