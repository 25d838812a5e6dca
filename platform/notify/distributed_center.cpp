#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/notify/notify.h"
#include "platform/notify/observer_table.h"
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

// Receiving: every integer type arrives as int64 (an unsigned value beyond int64 as a double),
// doubles, booleans and texts as they are, dictionaries with text keys recursively. Entries of
// any other type are left out.
Value FromBasic(const std::string& text) { return Value(text); }
Value FromBasic(double number) { return Value(number); }
Value FromBasic(bool flag) { return Value(flag); }
Value FromBasic(std::uint64_t number) {
  if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Value(static_cast<double>(number));
  }
  return Value(static_cast<std::int64_t>(number));
}
template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                           !std::is_same_v<T, std::uint64_t>,
                                       int> = 0>
Value FromBasic(T number) {
  return Value(static_cast<std::int64_t>(number));
}

std::optional<Value> FromWire(const sdbus::Variant& variant, int depth);

Dictionary FromWire(const WireDictionary& wire, int depth) {
  Dictionary dictionary;
  for (const auto& [key, variant] : wire) {
    if (auto value = FromWire(variant, depth)) dictionary.emplace(key, std::move(*value));
  }
  return dictionary;
}

template <typename T>
std::optional<Value> ReadBasic(const sdbus::Variant& variant, int /*depth*/) {
  return FromBasic(variant.get<T>());
}

template <typename T>
std::optional<Value> ReadDictionaryOf(const sdbus::Variant& variant, int /*depth*/) {
  Dictionary dictionary;
  for (const auto& [key, item] : variant.get<std::map<std::string, T>>()) {
    dictionary.emplace(key, FromBasic(item));
  }
  return Value(std::move(dictionary));
}

std::optional<Value> ReadDictionary(const sdbus::Variant& variant, int depth) {
  if (depth >= kMaxDepth) return std::nullopt;
  return Value(FromWire(variant.get<WireDictionary>(), depth + 1));
}

std::optional<Value> ReadNestedVariant(const sdbus::Variant& variant, int depth) {
  if (depth >= kMaxDepth) return std::nullopt;
  return FromWire(variant.get<sdbus::Variant>(), depth + 1);
}

struct Reader {
  std::string_view signature;
  std::optional<Value> (*read)(const sdbus::Variant&, int depth);
};

constexpr std::array kReaders{
    Reader{"s", ReadBasic<std::string>},
    Reader{"x", ReadBasic<std::int64_t>},
    Reader{"t", ReadBasic<std::uint64_t>},
    Reader{"i", ReadBasic<std::int32_t>},
    Reader{"u", ReadBasic<std::uint32_t>},
    Reader{"n", ReadBasic<std::int16_t>},
    Reader{"q", ReadBasic<std::uint16_t>},
    Reader{"y", ReadBasic<std::uint8_t>},
    Reader{"d", ReadBasic<double>},
    Reader{"b", ReadBasic<bool>},
    Reader{"v", ReadNestedVariant},
    Reader{"a{sv}", ReadDictionary},
    Reader{"a{ss}", ReadDictionaryOf<std::string>},
    Reader{"a{sx}", ReadDictionaryOf<std::int64_t>},
    Reader{"a{st}", ReadDictionaryOf<std::uint64_t>},
    Reader{"a{si}", ReadDictionaryOf<std::int32_t>},
    Reader{"a{su}", ReadDictionaryOf<std::uint32_t>},
    Reader{"a{sn}", ReadDictionaryOf<std::int16_t>},
    Reader{"a{sq}", ReadDictionaryOf<std::uint16_t>},
    Reader{"a{sy}", ReadDictionaryOf<std::uint8_t>},
    Reader{"a{sd}", ReadDictionaryOf<double>},
    Reader{"a{sb}", ReadDictionaryOf<bool>},
};

std::optional<Value> FromWire(const sdbus::Variant& variant, int depth) {
  const std::string signature = variant.peekValueType();
  for (const auto& reader : kReaders) {
    if (reader.signature == signature) return reader.read(variant, depth);
  }
  return std::nullopt;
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

  // Another thread touched the connection: the bus thread must recompute what it polls for, and
  // a synchronous call may have queued incoming messages that poll() would not report.
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd.get(), &one, sizeof one);
  }

  void onSignal(sdbus::Message& message) {
    try {
      if (message.getPath() != kObjectPath || message.getInterfaceName() != kInterface ||
          message.getMemberName() != kMember) {
        return;
      }
      Notification notification;
      message >> notification.name;
      if (!message) return;
      // A sender may leave the user information out entirely; that reads as an empty one.
      std::string type, contents;
      message.peekType(type, contents);
      const bool atEnd = type.empty() || type[0] == '\0';
      if (!atEnd) {
        if (type != "a" || contents != "{sv}") return;
        WireDictionary wire;
        message >> wire;
        notification.userInfo = FromWire(wire, 0);
      }
      received.push_back(std::move(notification));
    } catch (const std::exception&) {
      // Not our signature: ignore the signal.
    }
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
      {
        std::lock_guard lock(busMutex);
        if (broken) return;
      }
      waitForActivity(pollData);
    }
  }

  void waitForActivity(const sdbus::IConnection::PollData& pollData) {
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
