#include "platform/notify/wire_reader.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

namespace platform::notify::internal {

namespace {

// Dictionaries nested deeper than this are left out on receipt (and refused on post); the bus
// allows 32 levels of arrays, and each dictionary level costs an array.
constexpr int kMaxDepth = 16;

enum class Step { kRead, kOver, kUnreadable };

class Walker {
 public:
  Walker(sd_bus_message* message, const WireLimits& limits) : m_(message), limits_(limits) {}

  const std::string& over() const { return over_; }

  // Counts bytes against the bound; false (with the reason) once it is passed.
  bool addBytes(std::size_t n) {
    bytes_ += n;
    if (bytes_ <= limits_.maxBytes) return true;
    over_ = "user information over " + std::to_string(limits_.maxBytes) + " bytes";
    return false;
  }
  bool addEntry() {
    if (++entries_ <= limits_.maxEntries) return true;
    over_ = "user information over " + std::to_string(limits_.maxEntries) + " entries";
    return false;
  }

  // Reads the one complete value at the cursor. When `out` is given and the value is of a kind
  // user information holds (within the depth), it is stored there; otherwise it is only walked.
  Step value(int depth, std::optional<Value>* out) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m_, &type, &contents) <= 0) return Step::kUnreadable;
    switch (type) {
      case SD_BUS_TYPE_BYTE: return number<std::uint8_t>(type, out);
      case SD_BUS_TYPE_INT16: return number<std::int16_t>(type, out);
      case SD_BUS_TYPE_UINT16: return number<std::uint16_t>(type, out);
      case SD_BUS_TYPE_INT32: return number<std::int32_t>(type, out);
      case SD_BUS_TYPE_UINT32: return number<std::uint32_t>(type, out);
      case SD_BUS_TYPE_INT64: return number<std::int64_t>(type, out);
      case SD_BUS_TYPE_UINT64: return number<std::uint64_t>(type, out);
      case SD_BUS_TYPE_DOUBLE: return number<double>(type, out);
      case SD_BUS_TYPE_BOOLEAN: {
        int flag = 0;
        if (sd_bus_message_read_basic(m_, type, &flag) <= 0) return Step::kUnreadable;
        if (!addBytes(4)) return Step::kOver;
        if (out) *out = Value(flag != 0);
        return Step::kRead;
      }
      case SD_BUS_TYPE_UNIX_FD: {
        int fd = -1;
        if (sd_bus_message_read_basic(m_, type, &fd) <= 0) return Step::kUnreadable;
        return addBytes(4) ? Step::kRead : Step::kOver;  // no meaning here: left out
      }
      case SD_BUS_TYPE_STRING:
      case SD_BUS_TYPE_OBJECT_PATH:
      case SD_BUS_TYPE_SIGNATURE: {
        const char* text = nullptr;  // points into the message: nothing is copied yet
        if (sd_bus_message_read_basic(m_, type, &text) <= 0 || text == nullptr) return Step::kUnreadable;
        const std::size_t length = std::strlen(text);
        if (!addBytes(length + 5)) return Step::kOver;
        if (out && type == SD_BUS_TYPE_STRING) *out = Value(std::string(text, length));
        return Step::kRead;
      }
      case SD_BUS_TYPE_VARIANT: {
        if (sd_bus_message_enter_container(m_, type, contents) <= 0) return Step::kUnreadable;
        if (!addBytes(std::strlen(contents) + 2)) return Step::kOver;
        // A variant holding a value is no level of its own; one holding a variant is.
        const bool nested = contents[0] == SD_BUS_TYPE_VARIANT;
        const bool keep = out && (!nested || depth < kMaxDepth);
        std::optional<Value> inner;
        const Step step = value(nested ? depth + 1 : depth, keep ? &inner : nullptr);
        if (step != Step::kRead) return step;
        if (sd_bus_message_exit_container(m_) < 0) return Step::kUnreadable;
        if (keep && inner) *out = std::move(*inner);
        return Step::kRead;
      }
      case SD_BUS_TYPE_ARRAY:
        return array(contents, depth, out);
      case SD_BUS_TYPE_STRUCT: {
        if (sd_bus_message_enter_container(m_, type, contents) <= 0) return Step::kUnreadable;
        for (;;) {
          const int end = sd_bus_message_at_end(m_, 0);
          if (end < 0) return Step::kUnreadable;
          if (end > 0) break;
          if (const Step step = value(depth + 1, nullptr); step != Step::kRead) return step;
        }
        return sd_bus_message_exit_container(m_) < 0 ? Step::kUnreadable : Step::kRead;  // left out
      }
      default:
        return Step::kUnreadable;
    }
  }

  // The array at the cursor of element type `contents`. Dictionaries with text keys and values
  // of a kind user information holds are kept (an `a{sv}` only within the depth, its values one
  // level down); every other array is walked and left out.
  Step array(const char* contents, int depth, std::optional<Value>* out) {
    if (sd_bus_message_enter_container(m_, SD_BUS_TYPE_ARRAY, contents) <= 0) return Step::kUnreadable;
    if (!addBytes(4)) return Step::kOver;
    const std::string_view element(contents);
    const bool dictionary = element.size() >= 4 && element.front() == '{';
    const bool keep = out && dictionary && element.size() == 4 && element[1] == SD_BUS_TYPE_STRING &&
                      std::string_view("vsxtiunqydb").find(element[2]) != std::string_view::npos &&
                      (element[2] != SD_BUS_TYPE_VARIANT || depth < kMaxDepth);
    const std::string entry(dictionary ? element.substr(1, element.size() - 2) : std::string_view());
    Dictionary kept;
    for (;;) {
      const int end = sd_bus_message_at_end(m_, 0);
      if (end < 0) return Step::kUnreadable;
      if (end > 0) break;
      if (!addEntry()) return Step::kOver;
      if (!dictionary) {
        if (const Step step = value(depth + 1, nullptr); step != Step::kRead) return step;
        continue;
      }
      if (sd_bus_message_enter_container(m_, SD_BUS_TYPE_DICT_ENTRY, entry.c_str()) <= 0) return Step::kUnreadable;
      std::optional<Value> key;
      std::optional<Value> item;
      if (const Step step = value(depth + 1, keep ? &key : nullptr); step != Step::kRead) return step;
      if (const Step step = value(depth + 1, keep ? &item : nullptr); step != Step::kRead) return step;
      if (sd_bus_message_exit_container(m_) < 0) return Step::kUnreadable;
      if (keep && key && item && key->asText()) kept.emplace(*key->asText(), std::move(*item));
    }
    if (sd_bus_message_exit_container(m_) < 0) return Step::kUnreadable;
    if (keep) *out = Value(std::move(kept));
    return Step::kRead;
  }

 private:
  template <typename T>
  Step number(char type, std::optional<Value>* out) {
    T number{};
    if (sd_bus_message_read_basic(m_, type, &number) <= 0) return Step::kUnreadable;
    if (!addBytes(sizeof(T))) return Step::kOver;
    if (!out) return Step::kRead;
    if constexpr (std::is_same_v<T, double>) {
      *out = Value(number);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      // Beyond int64 it arrives as a double.
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        *out = Value(static_cast<double>(number));
      } else {
        *out = Value(static_cast<std::int64_t>(number));
      }
    } else {
      *out = Value(static_cast<std::int64_t>(number));
    }
    return Step::kRead;
  }

  sd_bus_message* m_;
  const WireLimits& limits_;
  std::size_t bytes_ = 0;
  std::size_t entries_ = 0;
  std::string over_;
};

}  // namespace

ReadPost ReadPostSignal(sd_bus_message* message, const WireLimits& limits) {
  ReadPost post;
  if (message == nullptr || sd_bus_message_rewind(message, 1) < 0) return post;
  const char* name = nullptr;
  if (sd_bus_message_read_basic(message, SD_BUS_TYPE_STRING, &name) <= 0 || name == nullptr) return post;
  post.name = name;
  char type = 0;
  const char* contents = nullptr;
  const int more = sd_bus_message_peek_type(message, &type, &contents);
  if (more < 0) return post;
  // A sender may leave the user information out entirely; that reads as an empty one.
  if (more == 0) {
    post.userInfo.emplace();
    return post;
  }
  if (type != SD_BUS_TYPE_ARRAY || contents == nullptr || std::strcmp(contents, "{sv}") != 0) return post;
  Walker walker(message, limits);
  std::optional<Value> info;
  // The user information itself sits above the levels counted: its values are on level 0.
  const Step step = walker.addBytes(std::strlen(name) + 5) ? walker.value(-1, &info) : Step::kOver;
  if (step == Step::kOver) {
    post.dropped = walker.over();
  } else if (step == Step::kRead && info && info->asDictionary()) {
    post.userInfo = *info->asDictionary();
  }
  return post;
}

}  // namespace platform::notify::internal
