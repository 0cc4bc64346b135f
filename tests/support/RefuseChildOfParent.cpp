// Runs a program where the kernel refuses to make a process its caller's
// parent's child, as a container's system call filter may: clone with
// CLONE_PARENT fails with EPERM, every other process creation goes on.
//
//   RefuseChildOfParent PROGRAM [ARGUMENT...]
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

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: RefuseChildOfParent PROGRAM [ARGUMENT...]\n", stderr);
    return 127;
  }
  // The flags are clone's first argument; their low word holds CLONE_PARENT
  // (on the little-endian machines this runs on).
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_PARENT, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    std::perror("RefuseChildOfParent: cannot install the filter");
    return 127;
  }
  ::execv(argv[1], argv + 1);
  std::perror("RefuseChildOfParent: cannot start the program");
  return 127;
}
