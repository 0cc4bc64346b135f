// Bytes one process hands another through a descriptor rather than a path:
// a memory file sealed so that no one, the maker included, can change it
// after it is made. The maker owns the descriptor create returns (close it
// when done); the receiver reads it once, from the start, whatever others
// have done with the shared offset. Pure system calls, safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace SealedMemory {

// A new close-on-exec memory file named `name` (as /proc shows it) holding
// `bytes`, sealed against writing, growing, shrinking and further seals, and
// opened for reading only where /proc allows, on a descriptor at or above `lowestDescriptor` so
// that moving it to a fixed low number in a child cannot clobber, or be clobbered by, what goes
// there. -1, with `error` saying why, when it cannot be made.
int create(const char* name, std::string_view bytes, int lowestDescriptor, std::string& error);

// The bytes of `descriptor` when it is a memory file sealed against writing
// and holds at most `limit` bytes; nothing otherwise (not open, an ordinary
// file or pipe, still writable, too large).
std::optional<std::string> read(int descriptor, std::size_t limit);

}  // namespace SealedMemory
