/*
 * Global operator new and delete run on malloc and free here, and new adds each requested size to
 * a per-thread total while that thread is counting; frees are not subtracted.
 */
#include "alloc_count.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool t_counting = false;
thread_local size_t t_allocated = 0;
}  // namespace

namespace testsupport {

void StartCountingAllocations() {
  t_allocated = 0;
  t_counting = true;
}

size_t StopCountingAllocations() {
  t_counting = false;
  return t_allocated;
}

}  // namespace testsupport

void* operator new(size_t size) {
  if (t_counting) t_allocated += size;
  // malloc(0) may return null, which would throw bad_alloc here.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
