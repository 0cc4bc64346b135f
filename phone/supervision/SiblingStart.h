// Starts a copy of the calling process as its parent's child, in one process
// creation: fork() as glibc does it, but with CLONE_PARENT. Used by the
// extension launcher, whose extensions are the phone's children from birth.
// Pure system calls; for a process that runs one thread and holds no lock
// at the moment it starts the copy. Fork handlers are not run: in this
// program only GnuTLS and p11-kit register any, loaded with libcurl for
// protocols its sessions refuse, so never used; OpenSSL registers none and
// reseeds its random generator when it finds its pid changed.
#pragma once

#include <sys/types.h>

#include <optional>

namespace SiblingStart {

// What the new process takes from the kernel's view of the caller's thread,
// read once: the word where the C library keeps this thread's id (which the
// kernel fills in the new process, as glibc's fork has it do) and the
// thread's robust mutex list (registered again in the new process, whose
// kernel side starts without one).
struct Thread {
  pid_t* idWord = nullptr;
  void* robustList = nullptr;
  std::size_t robustListLength = 0;
};

// The calling thread's; nothing, with `error` the errno that says why, when
// the kernel cannot tell where its id is kept (a kernel built without
// PR_GET_TID_ADDRESS) or the word there is not its id.
std::optional<Thread> describe(int& error);

// As fork(): 0 in the new process, its pid in the caller, -1 with errno
// when it cannot be made (EINVAL where the caller is a namespace's first
// process, EPERM or ENOSYS where a filter refuses CLONE_PARENT). `thread` is
// describe()'s for the calling thread. The new process's parent is the
// caller's parent, and its exit signal the caller's own.
pid_t start(const Thread& thread);

}  // namespace SiblingStart
