#include "platform/Foundation/ipc/SealedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(SealedMemory, HandsOverBytesNoOneCanChange) {
  const std::string bytes = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  std::string error;
  const int file = SealedMemory::create("test-bytes", bytes, 10, error);
  ASSERT_GE(file, 10) << error;
  EXPECT_NE(::fcntl(file, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(file, F_GETFL) & O_ACCMODE, O_RDONLY);

  // Neither a write, nor a change of size, nor a writable mapping.
  EXPECT_LT(::pwrite(file, "X", 1, 0), 0);
  EXPECT_NE(::ftruncate(file, 1), 0);
  EXPECT_NE(::ftruncate(file, 1 << 20), 0);
  EXPECT_EQ(::mmap(nullptr, bytes.size(), PROT_WRITE, MAP_SHARED, file, 0), MAP_FAILED);
  EXPECT_NE(::fcntl(file, F_ADD_SEALS, 0), 0) << "further seals could be added or removed";

  // Read whole from the start, wherever the shared offset was left.
  ::lseek(file, 5, SEEK_SET);
  EXPECT_EQ(SealedMemory::read(file, bytes.size()), bytes);
  EXPECT_EQ(SealedMemory::read(file, bytes.size()), bytes);
  EXPECT_EQ(SealedMemory::read(file, bytes.size() - 1), std::nullopt) << "over the limit";
  ::close(file);

  const int empty = SealedMemory::create("test-empty", "", 10, error);
  ASSERT_GE(empty, 0) << error;
  EXPECT_EQ(SealedMemory::read(empty, 0), "");
  ::close(empty);
}

TEST(SealedMemory, TakesNothingButASealedMemoryFile) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "pem", 3), 3);
  std::FILE* temporary = std::tmpfile();
  ASSERT_NE(temporary, nullptr);
  const int unsealed = ::memfd_create("unsealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_EQ(::write(unsealed, "pem", 3), 3);

  EXPECT_EQ(SealedMemory::read(ends[0], 1024), std::nullopt);
  EXPECT_EQ(SealedMemory::read(fileno(temporary), 1024), std::nullopt);
  EXPECT_EQ(SealedMemory::read(unsealed, 1024), std::nullopt);
  EXPECT_EQ(SealedMemory::read(-1, 1024), std::nullopt);
  const int closed = ::dup(ends[0]);
  ::close(closed);
  EXPECT_EQ(SealedMemory::read(closed, 1024), std::nullopt);

  ::close(ends[0]);
  ::close(ends[1]);
  std::fclose(temporary);
  ::close(unsealed);
}

}  // namespace
