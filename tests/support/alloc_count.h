// Counts the bytes that the calling thread allocates through operator new, so a test can show that
// a decoder's allocations follow what arrived, not what a peer announced. Replaces the global
// operator new and delete: include it from exactly one source file of a test binary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace ql::test {

inline thread_local uint64_t allocatedBytes = 0;

// Bytes allocated by this thread while the meter lives.
class AllocationMeter {
 public:
  uint64_t Bytes() const { return allocatedBytes - start_; }

 private:
  uint64_t start_ = allocatedBytes;
};

}  // namespace ql::test

// These replace the global pair, so malloc behind new and free behind delete do match; GCC sees
// only the inlined calls and would warn at every delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  ql::test::allocatedBytes += n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
