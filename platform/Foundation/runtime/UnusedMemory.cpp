#include "platform/Foundation/runtime/UnusedMemory.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace {

// Pages left as they are below the caller's frame: where the frames of this
// file and of the system call that releases the rest are.
constexpr std::uintptr_t kKeptPages = 2;

// Releases the calling thread's stack pages below the page of `frame`, but
// for the kept ones. The thread's stack bounds, as the C library reads them
// from the process's mappings, hold no other mapping: only pages of this
// stack are ever released.
[[gnu::noinline]] void releaseStackBelow(std::uintptr_t frame) {
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return;
  void* lowest = nullptr;
  std::size_t size = 0;
  const bool known = ::pthread_attr_getstack(&attributes, &lowest, &size) == 0;
  ::pthread_attr_destroy(&attributes);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (!known || pageSize <= 0) return;
  const auto page = static_cast<std::uintptr_t>(pageSize);
  const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(lowest) + page - 1) & ~(page - 1);
  const std::uintptr_t keptFrom = frame & ~(page - 1);
  if (keptFrom < start + (kKeptPages + 1) * page) return;
  const std::uintptr_t end = keptFrom - kKeptPages * page;
  // The stack's part that it has never grown into is not mapped: the kernel
  // passes over it, and says so with ENOMEM.
  (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

}  // namespace

void UnusedMemory::release() {
  // The frame itself, not a local's address: a sanitizer may keep locals
  // elsewhere.
  releaseStackBelow(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
  // Last, so that what reading the mappings freed goes back too.
  (void)::malloc_trim(0);
}
