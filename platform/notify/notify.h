#pragma once
// Notification centres: named notifications with a typed dictionary of user information.
//
// DistributedCenter reaches every process on the D-Bus session bus; LocalCenter stays inside the
// process; FakeCenter records posts for unit tests. All three implement Center, so code takes a
// Center& and tests hand it a fake or a centre on a private bus.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "qyx/result.h"

namespace platform::notify {

class Value;
using Dictionary = std::map<std::string, Value>;
using UserInfo = Dictionary;

// One user-information value: text, a whole number, a double, a boolean or a nested dictionary.
class Value {
 public:
  enum class Kind { kText, kInt64, kDouble, kBool, kDictionary };

  Value() : data_(std::string()) {}
  Value(std::string text) : data_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  Value(const char* text) : data_(std::string(text)) {}  // NOLINT(google-explicit-constructor)
  // Any integer up to 64 bits signed; an unsigned 64-bit value would not fit, so it is refused.
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                 (std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t)),
                             int> = 0>
  Value(T number) : data_(static_cast<std::int64_t>(number)) {}  // NOLINT
  Value(double number) : data_(number) {}  // NOLINT(google-explicit-constructor)
  Value(bool flag) : data_(flag) {}  // NOLINT(google-explicit-constructor)
  Value(Dictionary dictionary) : data_(std::move(dictionary)) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(data_.index()); }

  // Each accessor answers only for its own kind.
  const std::string* asText() const { return std::get_if<std::string>(&data_); }
  std::optional<std::int64_t> asInt64() const;
  std::optional<double> asDouble() const;
  std::optional<bool> asBool() const;
  const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&data_); }
  // A whole number or a double, as a double (readers of numeric values such as "value").
  std::optional<double> asNumber() const;

  bool operator==(const Value& other) const { return data_ == other.data_; }

 private:
  std::variant<std::string, std::int64_t, double, bool, Dictionary> data_;
};

// A readable form for logs and test failures, e.g. {"a": int64 1, "b": "x"}.
std::string Describe(const Value& value);
std::string Describe(const Dictionary& dictionary);
void PrintTo(const Value& value, std::ostream* out);

using Callback = std::function<void(const std::string& name, const UserInfo& userInfo)>;

namespace internal {
// What an Observer token undoes when it is removed.
class Registration {
 public:
  virtual ~Registration() = default;
  virtual void remove() = 0;
};
}  // namespace internal

// Keeps one observer registered. Destroying it or calling remove() unregisters the observer and
// waits for a running call of its callback to return; from inside that callback it returns at
// once instead. After removal the callback is never called again. A token may outlive its centre.
class Observer {
 public:
  Observer() noexcept = default;
  explicit Observer(std::unique_ptr<internal::Registration> registration) noexcept
      : registration_(std::move(registration)) {}
  Observer(Observer&& other) noexcept = default;
  Observer& operator=(Observer&& other) noexcept;
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;
  ~Observer();

  void remove();
  bool active() const noexcept { return registration_ != nullptr; }

 private:
  std::unique_ptr<internal::Registration> registration_;
};

class Center {
 public:
  virtual ~Center() = default;
  // Names are non-empty texts without NUL (by convention dotted identifiers).
  virtual qyx::Status post(const std::string& name, const UserInfo& userInfo) = 0;
  qyx::Status post(const std::string& name) { return post(name, UserInfo{}); }
  // Observers of one name are called in the order they were added.
  virtual qyx::Result<Observer> observe(const std::string& name, Callback callback) = 0;
};

namespace internal {
class ObserverTable;
}

// In-process centre. post() calls the observers synchronously on the posting thread, before it
// returns, like the platform's local centre. Posts from several threads may run at once.
class LocalCenter final : public Center {
 public:
  LocalCenter();
  ~LocalCenter() override;
  using Center::post;
  qyx::Status post(const std::string& name, const UserInfo& userInfo) override;
  qyx::Result<Observer> observe(const std::string& name, Callback callback) override;

 private:
  std::shared_ptr<internal::ObserverTable> table_;
};

// In-memory centre for tests: post() only records; deliver() calls the observers synchronously.
class FakeCenter final : public Center {
 public:
  struct Posted {
    std::string name;
    UserInfo userInfo;
    bool operator==(const Posted& other) const = default;
  };

  FakeCenter();
  ~FakeCenter() override;
  using Center::post;
  qyx::Status post(const std::string& name, const UserInfo& userInfo) override;
  qyx::Result<Observer> observe(const std::string& name, Callback callback) override;

  void deliver(const std::string& name, const UserInfo& userInfo = {});
  std::vector<Posted> posts() const;
  void clearPosts();
  std::size_t observerCount(const std::string& name) const;
  // Makes the next post() fail with this text (once).
  void failNextPost(std::string error);

 private:
  struct State;
  std::shared_ptr<internal::ObserverTable> table_;
  std::unique_ptr<State> state_;
};

// The wire form of a distributed notification: one signal Post(sa{sv}) carrying the full name
// and the user information.
inline constexpr std::string_view kObjectPath = "/com/vesk/qyx/event";
inline constexpr std::string_view kInterface = "com.vesk.qyx.Event";
inline constexpr std::string_view kMember = "Post";

// The match rule an observer of `name` adds on the bus. DistributedCenter refuses names holding a
// quote, a backslash or a control character, so the plain single-quoted form is exact.
std::string MatchRuleFor(const std::string& name);

// Centre on the D-Bus session bus. Every process that observes a name receives its posts, this
// centre included. Callbacks run on the centre's own bus thread, one at a time; that thread is
// joined when the centre is destroyed, so the centre must not be destroyed from its callbacks.
class DistributedCenter final : public Center {
 public:
  // The session bus of DBUS_SESSION_BUS_ADDRESS; an error when there is none.
  static qyx::Result<std::unique_ptr<DistributedCenter>> Create();

  ~DistributedCenter() override;
  DistributedCenter(const DistributedCenter&) = delete;
  DistributedCenter& operator=(const DistributedCenter&) = delete;

  using Center::post;
  qyx::Status post(const std::string& name, const UserInfo& userInfo) override;
  qyx::Result<Observer> observe(const std::string& name, Callback callback) override;

  // The bus thread's id (callbacks run there).
  std::thread::id busThreadId() const { return busThread_.get_id(); }

  struct Core;

 private:
  explicit DistributedCenter(std::shared_ptr<Core> core);

  std::shared_ptr<Core> core_;
  std::thread busThread_;
};

}  // namespace platform::notify
