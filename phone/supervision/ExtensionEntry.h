// How a new process becomes an extension process: the state every start
// path gives it (the phone's own fork, the launcher's, and posix_spawn,
// which builds the same from these pieces). Used in the new process only,
// while it runs one thread, except connectionValue and argumentVector,
// which the phone uses to build a spawn. Pure system calls.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace ExtensionEntry {

// The signals an extension starts with at their default disposition,
// whatever the phone does with them.
inline constexpr int kDefaultSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD};

// True while this process runs a single thread, when a fork may go on
// without an exec. False too when that cannot be read (no descriptor to be
// had, no /proc): then `unreadable`, when given, holds the errno, else 0.
bool isSingleThreaded(int* unreadable = nullptr);

// The connection variable's value for an extension of the phone `phone`.
std::string connectionValue(pid_t phone);

// argv for `texts`: pointers into them, then a null.
std::vector<char*> argumentVector(std::vector<std::string>& texts);

// Every one of kDefaultSignals at its default disposition, and no signal
// blocked.
void resetSignals();

// Resets the signals, names `phone` in the connection variable and enters
// `entry` with `arguments` (argv[0] included); exits with what it returns.
[[noreturn]] void enter(pid_t phone, std::vector<std::string> arguments,
                        int (*entry)(int argc, char** argv));

}  // namespace ExtensionEntry
