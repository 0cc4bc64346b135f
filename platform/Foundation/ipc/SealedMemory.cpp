#include "platform/Foundation/ipc/SealedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Foundation/OwnedDescriptor.h"

namespace SealedMemory {

namespace {

constexpr int kSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

int create(const char* name, std::string_view bytes, int lowestDescriptor, std::string& error) {
  const OwnedDescriptor made(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!made.valid()) {
    error = failure("cannot make a memory file");
    return -1;
  }
  OwnedDescriptor file(::fcntl(made.get(), F_DUPFD_CLOEXEC, lowestDescriptor));
  if (!file.valid()) {
    error = failure("cannot move the memory file");
    return -1;
  }
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t wrote = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      error = failure("cannot fill the memory file");
      return -1;
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (::fcntl(file.get(), F_ADD_SEALS, kSeals) != 0) {
    error = failure("cannot seal the memory file");
    return -1;
  }
  // Handed on opened for reading only, where /proc allows reopening it; the
  // seals hold either way.
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  const OwnedDescriptor reopened(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (!reopened.valid()) return file.release();
  OwnedDescriptor readOnly(::fcntl(reopened.get(), F_DUPFD_CLOEXEC, lowestDescriptor));
  if (!readOnly.valid()) return file.release();
  return readOnly.release();
}

std::optional<std::string> read(int descriptor, std::size_t limit) {
  // Only memory files take seals: an inherited pipe or file at the same
  // number is never mistaken for what the maker handed over.
  const int seals = ::fcntl(descriptor, F_GET_SEALS);
  constexpr int kFixed = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK;
  if (seals < 0 || (seals & kFixed) != kFixed) {
    return std::nullopt;
  }
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || status.st_size < 0 ||
      static_cast<std::size_t>(status.st_size) > limit) {
    return std::nullopt;
  }
  // Sealed: the size read above is the size for good.
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t got =
        ::pread(descriptor, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace SealedMemory
