#pragma once
// The bytes the calling thread allocates with operator new between Start and Stop: shows what a
// piece of code formats or copies without timing it. alloc_count.cpp replaces operator new for
// the test program that links it.
#include <cstddef>

namespace testsupport {

void StartCountingAllocations();
size_t StopCountingAllocations();

}  // namespace testsupport
