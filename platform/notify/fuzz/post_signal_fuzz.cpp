// libFuzzer target for the reader of received Post signals: the user information of every shape
// a program on the bus can send (any D-Bus type, nesting up to the bus's own limit, many entries,
// long texts), built from the input bytes, read within small bounds and within the real ones.
#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/notify/wire_reader.h"

namespace sdbus {
// sdbus-c++ makes and exports it (a message on its pseudo connection) without declaring it.
PlainMessage createPlainMessage();
}  // namespace sdbus

namespace {

using platform::notify::Dictionary;
using platform::notify::Value;
using platform::notify::internal::ReadPostSignal;
using platform::notify::internal::WireLimits;

struct RawMessage : sdbus::Message {
  static sd_bus_message* of(const sdbus::Message& message) {
    return static_cast<sd_bus_message*>(message.*(&RawMessage::msg_));
  }
};

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  bool Done() const { return at_ >= size_; }
  // Whether another value may be appended: nested arrays would otherwise multiply their counts.
  bool Spend() { return ++values_ <= 50000; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  size_t values_ = 0;
};

// The bus allows 32 levels of arrays and 32 of structures; the tree stays within both.
constexpr int kMaxLevels = 30;

// A complete type of the input's choice.
std::string AnyType(Input& in, int levels) {
  static const char kBasic[] = "ynqiuxtdbsog";
  const uint8_t pick = in.Byte();
  if (levels >= kMaxLevels || in.Done() || pick % 16 < 10) return std::string(1, kBasic[pick % 12]);
  switch (pick % 4) {
    case 0: return "v";
    case 1: return "a" + AnyType(in, levels + 1);
    case 2: {
      const char key = "sisy"[in.Byte() % 4];
      return std::string("a{") + key + AnyType(in, levels + 1) + "}";
    }
    default: return "(" + AnyType(in, levels + 1) + AnyType(in, levels + 1) + ")";
  }
}

// The end of the complete type that starts at `at`.
size_t TypeEnd(const std::string& type, size_t at) {
  switch (type[at]) {
    case 'a': return TypeEnd(type, at + 1);
    case '{':
    case '(': {
      size_t next = at + 1;
      while (type[next] != '}' && type[next] != ')') next = TypeEnd(type, next);
      return next + 1;
    }
    default: return at + 1;
  }
}

void AppendValue(sdbus::Message& m, Input& in, const std::string& type, int levels);

std::string AnyText(Input& in) {
  // Mostly short; now and then long enough to pass the byte bound alone.
  const uint8_t n = in.Byte();
  const size_t length = n < 250 ? n % 24 : static_cast<size_t>(n - 249) * 20000;
  return std::string(length, static_cast<char>('a' + in.Byte() % 26));
}

void AppendBasic(sdbus::Message& m, Input& in, char type) {
  const uint8_t b = in.Byte();
  switch (type) {
    case 'y': m << static_cast<uint8_t>(b); break;
    case 'n': m << static_cast<int16_t>(-static_cast<int16_t>(b)); break;
    case 'q': m << static_cast<uint16_t>(b * 257); break;
    case 'i': m << static_cast<int32_t>(static_cast<int32_t>(b % 128) * -16777216); break;
    case 'u': m << static_cast<uint32_t>(b) * 16777216u; break;
    case 'x': m << static_cast<int64_t>(static_cast<int64_t>(b % 128) * -(int64_t{1} << 56)); break;
    case 't': m << static_cast<uint64_t>(static_cast<uint64_t>(b) * 72057594037927936ULL); break;
    case 'd': m << (b == 0 ? 1e308 : b / 7.0); break;
    case 'b': m << static_cast<bool>(b & 1); break;
    case 's': m << AnyText(in); break;
    case 'o': m << sdbus::ObjectPath("/o" + std::to_string(b)); break;
    case 'g': m << sdbus::Signature("a{sv}"); break;
    default: break;
  }
}

void AppendValue(sdbus::Message& m, Input& in, const std::string& type, int levels) {
  switch (type[0]) {
    case 'v': {
      const std::string inner = AnyType(in, levels + 1);
      m.openVariant(inner);
      AppendValue(m, in, inner, levels + 1);
      m.closeVariant();
      return;
    }
    case 'a': {
      const std::string element = type.substr(1);
      // Now and then more items than any bound allows.
      const uint8_t n = in.Byte();
      const size_t count = n < 240 ? n % 8 : static_cast<size_t>(n - 239) * 40;
      m.openContainer(element);
      for (size_t i = 0; i < count && in.Spend(); ++i) {
        if (element[0] == '{') {
          const std::string entry = element.substr(1, element.size() - 2);
          m.openDictEntry(entry);
          const size_t keyEnd = TypeEnd(entry, 0);
          AppendValue(m, in, entry.substr(0, keyEnd), levels + 1);
          AppendValue(m, in, entry.substr(keyEnd), levels + 1);
          m.closeDictEntry();
        } else {
          AppendValue(m, in, element, levels + 1);
        }
      }
      m.closeContainer();
      return;
    }
    case '(': {
      const std::string fields = type.substr(1, type.size() - 2);
      m.openStruct(fields);
      for (size_t at = 0; at < fields.size();) {
        const size_t end = TypeEnd(fields, at);
        AppendValue(m, in, fields.substr(at, end - at), levels + 1);
        at = end;
      }
      m.closeStruct();
      return;
    }
    default:
      AppendBasic(m, in, type[0]);
  }
}

size_t Entries(const Dictionary& dictionary) {
  size_t n = dictionary.size();
  for (const auto& [key, value] : dictionary) {
    if (const auto* inner = value.asDictionary()) n += Entries(*inner);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  auto message = sdbus::createPlainMessage();
  try {
    message << std::string("com.vesk.qyx.event.hardware.cpuusage");
    if (in.Byte() % 8 != 0) AppendValue(message, in, "a{sv}", 0);
    message.seal();
  } catch (const sdbus::Error&) {
    return 0;  // a shape the bus would not carry either
  }
  const WireLimits small{512, 16};
  for (const WireLimits& limits : {small, WireLimits{}}) {
    const auto post = ReadPostSignal(RawMessage::of(message), limits);
    if (post.userInfo && Entries(*post.userInfo) > limits.maxEntries) std::abort();
    if (post.userInfo && !post.dropped.empty()) std::abort();
  }
  return 0;
}
