// Runs a program where the kernel refuses to make a process its caller's
// parent's child, as a container's system call filter may: clone with
// CLONE_PARENT fails with EPERM, every other process creation goes on. With
// --errno N it fails with N instead (EAGAIN: as a process limit would).
//
//   RefuseChildOfParent [--errno N] PROGRAM [ARGUMENT...]
//
// Installs the filter (kept across fork and exec, by the program and all
// it starts) and execs PROGRAM; exits with 127 when it cannot.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  int refusal = EPERM;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--errno") == 0) {
    refusal = std::atoi(argv[2]);
    first = 3;
  }
  if (argc <= first || refusal <= 0 || refusal > static_cast<int>(SECCOMP_RET_DATA)) {
    std::fputs("usage: RefuseChildOfParent [--errno N] PROGRAM [ARGUMENT...]\n", stderr);
    return 127;
  }
  // The flags are clone's first argument; their low word holds CLONE_PARENT
  // (on the little-endian machines this runs on).
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_PARENT, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(refusal)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    std::perror("RefuseChildOfParent: cannot install the filter");
    return 127;
  }
  ::execv(argv[first], argv + first);
  std::perror("RefuseChildOfParent: cannot start the program");
  return 127;
}
