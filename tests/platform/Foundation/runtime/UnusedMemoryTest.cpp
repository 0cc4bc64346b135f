// What the release hands back is no longer resident, and what the caller
// still uses is untouched: its own frame, the frames just below it, and the
// heap's blocks in use. Residency is the kernel's own (mincore). Sanitizer
// runtimes keep locals and heap blocks in memory of their own, so there the
// release is only run, not looked into.
#include "platform/Foundation/runtime/UnusedMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "phone/cli/SanitizerBuild.h"

namespace {

bool resident(const volatile void* address) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(address) & ~(page - 1);
  unsigned char state = 0;
  return ::mincore(reinterpret_cast<void*>(start), page, &state) == 0 && (state & 1) != 0;
}

// Runs a call 64 KiB deep, as a parent's finished calls leave the stack,
// and notes the address of its deepest byte in `deepest`.
[[gnu::noinline]] void touchDeepStack(std::uintptr_t& deepest) {
  volatile char deep[64 * 1024];
  for (std::size_t index = 0; index < sizeof deep; index += 256) deep[index] = 1;
  deepest = reinterpret_cast<std::uintptr_t>(&deep[0]);
}

TEST(UnusedMemory, ReleasesTheStackBelowTheCallerAndKeepsTheCallersFrame) {
  // The caller's own frame, with a pattern to find again.
  volatile unsigned char mine[2048];
  for (std::size_t index = 0; index < sizeof mine; ++index) {
    mine[index] = static_cast<unsigned char>(index * 7 + 1);
  }
  std::uintptr_t deepest = 0;
  touchDeepStack(deepest);
  if (!kSanitizerBuild) {
    ASSERT_TRUE(resident(reinterpret_cast<const void*>(deepest)));
  }

  UnusedMemory::release();

  if (!kSanitizerBuild) {
    EXPECT_FALSE(resident(reinterpret_cast<const void*>(deepest)));
  }
  for (std::size_t index = 0; index < sizeof mine; ++index) {
    ASSERT_EQ(mine[index], static_cast<unsigned char>(index * 7 + 1)) << "at " << index;
  }
  // The stack below works on as before, from fresh pages, and again.
  std::uintptr_t again = 0;
  touchDeepStack(again);
  EXPECT_NE(again, 0u);
  UnusedMemory::release();
}

TEST(UnusedMemory, ReleasesFreeHeapPagesAndKeepsTheBlocksInUse) {
  constexpr std::size_t kBlockBytes = 64 * 1024;  // From the heap, not a mapping of its own.
  constexpr std::size_t kBlocks = 16;
  constexpr unsigned char kPattern = 0x5a;
  // Each freed block lies between two in use, so that only a release inside
  // the heap, not at its end, can hand it back.
  std::vector<char*> freed;
  std::vector<unsigned char*> kept;
  for (std::size_t block = 0; block < kBlocks; ++block) {
    freed.push_back(static_cast<char*>(std::malloc(kBlockBytes)));
    kept.push_back(static_cast<unsigned char*>(std::malloc(kBlockBytes)));
    ASSERT_NE(freed.back(), nullptr);
    ASSERT_NE(kept.back(), nullptr);
    std::memset(freed.back(), 1, kBlockBytes);
    std::memset(kept.back(), kPattern, kBlockBytes);
  }
  const char* middle = freed[kBlocks / 2] + kBlockBytes / 2;
  for (char* block : freed) std::free(block);
  if (!kSanitizerBuild) {
    ASSERT_TRUE(resident(middle));
  }

  UnusedMemory::release();

  if (!kSanitizerBuild) {
    EXPECT_FALSE(resident(middle));
  }
  for (unsigned char* block : kept) {
    for (std::size_t index = 0; index < kBlockBytes; index += 512) {
      ASSERT_EQ(block[index], kPattern);
    }
    std::free(block);
  }
}

}  // namespace
