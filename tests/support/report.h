#pragma once
// A device command as tests write it: its first bytes, then zeros to the report size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "tests/support/hex.h"

namespace qyx::testing {

inline Bytes Report(std::initializer_list<uint8_t> head, size_t size = 64) {
  Bytes out(std::max(size, head.size()), 0);
  std::copy(head.begin(), head.end(), out.begin());
  return out;
}

}  // namespace qyx::testing
