#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/notify/notify.h"
#include "platform/notify/observer_table.h"
#include "platform/notify/wire_reader.h"
#include "qyx/guarded.h"
#include "qyx/thread_name.h"

namespace platform::notify {

namespace {

using WireDictionary = std::map<std::string, sdbus::Variant>;

// Deeper nesting than this is dropped on receipt and refused on post; the bus allows 32 levels of
// arrays, and each dictionary level costs an array.
constexpr int kMaxDepth = 16;

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// D-Bus strings end at NUL, so a text with NUL inside would arrive cut short.
qyx::Status CheckValue(const Value& value, int depth);

qyx::Status CheckDictionary(const Dictionary& dictionary, int depth) {
  if (depth > kMaxDepth) return qyx::Error{"user information is nested too deeply"};
  for (const auto& [key, value] : dictionary) {
    if (key.find('\0') != std::string::npos) {
      return qyx::Error{"user information key contains a NUL character"};
    }
    if (auto status = CheckValue(value, depth); !status) return status;
  }
  return {};
}

qyx::Status CheckValue(const Value& value, int depth) {
  if (const auto* text = value.asText(); text && text->find('\0') != std::string::npos) {
    return qyx::Error{"user information text contains a NUL character"};
  }
  if (const auto* dictionary = value.asDictionary()) return CheckDictionary(*dictionary, depth + 1);
  return {};
}

WireDictionary ToWire(const Dictionary& dictionary);

sdbus::Variant ToWire(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kText:
      return sdbus::Variant(*value.asText());
    case Value::Kind::kInt64:
      return sdbus::Variant(*value.asInt64());
    case Value::Kind::kDouble:
      return sdbus::Variant(*value.asDouble());
    case Value::Kind::kBool:
      return sdbus::Variant(*value.asBool());
    case Value::Kind::kDictionary:
      return sdbus::Variant(ToWire(*value.asDictionary()));
  }
  return sdbus::Variant(std::string());
}

WireDictionary ToWire(const Dictionary& dictionary) {
  WireDictionary wire;
  for (const auto& [key, value] : dictionary) wire.emplace(key, ToWire(value));
  return wire;
}

std::string ErrorText(const std::exception& error) {
  if (const auto* bus = dynamic_cast<const sdbus::Error*>(&error)) {
    return bus->getName() + ": " + bus->getMessage();
  }
  return error.what();
}

struct Notification {
  std::string name;
  UserInfo userInfo;
};

// The sd-bus message under sdbus-c++'s, so a signal is read without copying it whole.
struct RawMessage : sdbus::Message {
  static sd_bus_message* of(const sdbus::Message& message) {
    return static_cast<sd_bus_message*>(message.*(&RawMessage::msg_));
  }
};

// Signals dropped for their size, on standard error: the first with its reason at once, those
// after it within a second counted and reported in one line once that second has passed, so a
// flood of them costs a line a second.
class DropLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{1};

  void dropped(const std::string& name, const std::string& sender, const std::string& reason, Clock::time_point now) {
    if (unreported_ == 0 && (!logged_ || now - last_ >= kWindow)) {
      std::fprintf(stderr, "Dropped notification %s from %s: %s\n", name.c_str(), sender.c_str(), reason.c_str());
      logged_ = true;
      last_ = now;
      return;
    }
    ++unreported_;
    flush(now);
  }
  // Reports the drops counted once their second has passed.
  void flush(Clock::time_point now) {
    if (unreported_ == 0 || now - last_ < kWindow) return;
    std::fprintf(stderr, "Dropped %zu more notifications over the size bounds in the last second\n", unreported_);
    unreported_ = 0;
    last_ = now;
  }
  // When flush has something to report; nullopt when nothing waits.
  std::optional<Clock::time_point> due() const {
    if (unreported_ == 0) return std::nullopt;
    return last_ + kWindow;
  }

 private:
  bool logged_ = false;
  Clock::time_point last_{};
  std::size_t unreported_ = 0;
};

}  // namespace

namespace {

// The bus reads a backslash inside quotes literally while sd-bus reads it as an escape, and
// neither lets a quoted value hold a quote the same way; so such names are refused, and every
// other name is safe between single quotes (a comma there is part of the value).
qyx::Status CheckBusName(const std::string& name) {
  if (auto status = internal::CheckName(name); !status) return status;
  for (unsigned char c : name) {
    if (c == '\'' || c == '\\' || c < 0x20 || c == 0x7f) {
      return qyx::Error{"notification name has a character the bus cannot match: " + name};
    }
  }
  return {};
}

}  // namespace

std::string MatchRuleFor(const std::string& name) {
  return "type='signal',path='" + std::string(kObjectPath) + "',interface='" +
         std::string(kInterface) + "',member='" + std::string(kMember) + "',arg0='" + name + "'";
}

struct DistributedCenter::Core {
  struct Match {
    sdbus::Slot slot;
    int observers = 0;
  };

  UniqueFd wakeFd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::shared_ptr<internal::ObserverTable> table = std::make_shared<internal::ObserverTable>();
  std::atomic<bool> stopping{false};

  // Every use of the connection happens under busMutex (sd-bus is not thread-safe). It is never
  // held while a callback runs, so callbacks may post, observe and remove freely.
  std::mutex busMutex;
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IObject> object;
  std::map<std::string, Match> matches;  // one match rule per observed name
  bool broken = false;
  std::string brokenReason;
  std::vector<Notification> received;  // filled by the match handler on the bus thread
  DropLog drops;  // bus thread only

  // Another thread touched the connection: the bus thread must recompute what it polls for, and
  // a synchronous call may have queued incoming messages that poll() would not report.
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd.get(), &one, sizeof one);
  }

  void onSignal(sdbus::Message& message) {
    if (message.getPath() != kObjectPath || message.getInterfaceName() != kInterface ||
        message.getMemberName() != kMember) {
      return;
    }
    // Any program on the bus may send this: the reader gives up once the signal passes a bound,
    // before decoding more of it.
    auto post = internal::ReadPostSignal(RawMessage::of(message));
    if (!post.dropped.empty()) {
      drops.dropped(post.name, message.getSender(), post.dropped, DropLog::Clock::now());
      return;
    }
    if (!post.userInfo) return;  // not our signature
    received.push_back({std::move(post.name), std::move(*post.userInfo)});
  }

  void release(const std::string& name) {
    {
      std::lock_guard lock(busMutex);
      auto it = matches.find(name);
      if (it == matches.end()) return;
      if (--it->second.observers > 0) return;
      matches.erase(it);  // the slot's end removes the rule from the bus
    }
    wake();
  }

  void run() {
    while (!stopping.load()) {
      std::vector<Notification> batch;
      sdbus::IConnection::PollData pollData{};
      {
        std::lock_guard lock(busMutex);
        try {
          while (connection->processPendingRequest()) {
          }
          pollData = connection->getEventLoopPollData();
        } catch (const std::exception& error) {
          broken = true;
          brokenReason = ErrorText(error);
        }
        batch.swap(received);
      }
      for (const auto& notification : batch) {
        if (stopping.load()) return;
        table->dispatch(notification.name, notification.userInfo);
      }
      std::optional<DropLog::Clock::time_point> dropsDue;
      {
        std::lock_guard lock(busMutex);
        if (broken) return;
        drops.flush(DropLog::Clock::now());
        dropsDue = drops.due();
      }
      waitForActivity(pollData, dropsDue);
    }
  }

  void waitForActivity(const sdbus::IConnection::PollData& pollData,
                       std::optional<DropLog::Clock::time_point> dropsDue) {
    std::array<pollfd, 2> fds{pollfd{pollData.fd, pollData.events, 0},
                              pollfd{wakeFd.get(), POLLIN, 0}};
    int timeoutMs = -1;
    if (pollData.timeout_usec != std::numeric_limits<std::uint64_t>::max()) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                                    static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
      const std::uint64_t remaining =
          pollData.timeout_usec > nowUsec ? pollData.timeout_usec - nowUsec : 0;
      timeoutMs = static_cast<int>(std::min<std::uint64_t>((remaining + 999) / 1000, 60000));
    }
    if (dropsDue) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*dropsDue - DropLog::Clock::now());
      const int dueMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
      timeoutMs = timeoutMs < 0 ? dueMs : std::min(timeoutMs, dueMs);
    }
    if (::poll(fds.data(), fds.size(), timeoutMs) > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto got = ::read(wakeFd.get(), &count, sizeof count);
    }
  }
};

qyx::Result<std::unique_ptr<DistributedCenter>> DistributedCenter::Create() {
  auto core = std::make_shared<Core>();
  if (core->wakeFd.get() < 0) return qyx::Error{"cannot create the bus thread's wake-up event"};
  try {
    // Not createSessionBusConnectionWithAddress: in sdbus-c++ 1.2 it leaks the bus on failure.
    core->connection = sdbus::createSessionBusConnection();
    core->object = sdbus::createObject(*core->connection, std::string(kObjectPath));
  } catch (const std::exception& error) {
    return qyx::Error{"cannot connect to the session bus: " + ErrorText(error)};
  }
  return std::unique_ptr<DistributedCenter>(new DistributedCenter(std::move(core)));
}

DistributedCenter::DistributedCenter(std::shared_ptr<Core> core)
    : core_(std::move(core)), busThread_([core = core_.get()] {
        qyx::NameThisThread("dbus");
        core->run();
      }) {}

DistributedCenter::~DistributedCenter() {
  core_->stopping.store(true);
  core_->wake();
  if (busThread_.joinable()) busThread_.join();
}

qyx::Status DistributedCenter::post(const std::string& name, const UserInfo& userInfo) {
  if (auto status = CheckBusName(name); !status) return status;
  if (auto status = CheckDictionary(userInfo, 0); !status) return status;
  {
    std::lock_guard lock(core_->busMutex);
    if (core_->broken) return qyx::Error{"session bus connection lost: " + core_->brokenReason};
    try {
      auto signal = core_->object->createSignal(std::string(kInterface), std::string(kMember));
      signal << name << ToWire(userInfo);
      core_->object->emitSignal(signal);
    } catch (const std::exception& error) {
      return qyx::Error{"cannot post " + name + ": " + ErrorText(error)};
    }
  }
  core_->wake();
  return {};
}

qyx::Result<Observer> DistributedCenter::observe(const std::string& name, Callback callback) {
  if (auto status = CheckBusName(name); !status) return qyx::Error{status.error()};
  {
    std::lock_guard lock(core_->busMutex);
    if (core_->broken) return qyx::Error{"session bus connection lost: " + core_->brokenReason};
    auto& match = core_->matches[name];
    if (match.observers == 0) {
      try {
        Core* core = core_.get();
        match.slot = core_->connection->addMatch(
            MatchRuleFor(name), [core](sdbus::Message& message) {
              // The D-Bus library's callback: nothing may escape into it.
              qyx::Guarded("D-Bus signal handler", [&] { core->onSignal(message); });
            });
      } catch (const std::exception& error) {
        core_->matches.erase(name);
        return qyx::Error{"cannot observe " + name + ": " + ErrorText(error)};
      }
    }
    ++match.observers;
  }
  core_->wake();
  std::weak_ptr<Core> weakCore = core_;
  return core_->table->add(name, std::move(callback), [weakCore, name] {
    if (auto core = weakCore.lock()) core->release(name);
  });
}

}  // namespace platform::notify
