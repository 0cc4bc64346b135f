#include "phone/supervision/SiblingStart.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

// What glibc's fork asks of the kernel (the new thread's id written to the
// word the C library reads it from, and cleared when that thread ends), and
// the parent: the caller's own.
constexpr unsigned long kFlags = CLONE_PARENT | CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD;

long cloneProcess(pid_t* idWord) {
  // Without CLONE_VM and with no new stack the child runs on in a copy of
  // this one, returning from the call as fork's child does. The argument
  // order of clone differs between architectures.
#if defined(__x86_64__)
  return ::syscall(SYS_clone, kFlags, nullptr, nullptr, idWord, 0UL);
#elif defined(__aarch64__) || defined(__arm__) || defined(__riscv) || defined(__powerpc__)
  return ::syscall(SYS_clone, kFlags, nullptr, nullptr, 0UL, idWord);
#else
  (void)idWord;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

std::optional<SiblingStart::Thread> SiblingStart::describe(int& error) {
  error = 0;
  // The C library registers its thread's id word with the kernel as the
  // word to clear at the thread's end (set_tid_address at start, and
  // CLONE_CHILD_CLEARTID in fork and pthread_create): the kernel's record of
  // it is that word's address, not a guess at the library's layout.
  pid_t* idWord = nullptr;
  if (::prctl(PR_GET_TID_ADDRESS, &idWord, 0, 0, 0) != 0) {
    error = errno;
    return std::nullopt;
  }
  if (idWord == nullptr || *idWord != static_cast<pid_t>(::gettid())) {
    error = ENOTSUP;
    return std::nullopt;
  }
  Thread thread;
  thread.idWord = idWord;
  // None registered (the kernel has no robust futexes): none to register
  // again.
  if (::syscall(SYS_get_robust_list, 0, &thread.robustList, &thread.robustListLength) != 0) {
    thread.robustList = nullptr;
    thread.robustListLength = 0;
  }
  return thread;
}

pid_t SiblingStart::start(const Thread& thread) {
  // No signal handler runs in the new process before it has its own
  // thread id and robust list, as in glibc's fork.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const long pid = cloneProcess(thread.idWord);
  const int error = errno;
  if (pid == 0 && thread.robustList != nullptr) {
    // The caller holds no robust mutex (it holds no lock): the list is empty
    // and stays where the C library keeps it.
    ::syscall(SYS_set_robust_list, thread.robustList, thread.robustListLength);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return static_cast<pid_t>(pid);
}
