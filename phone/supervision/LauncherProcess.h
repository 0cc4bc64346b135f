// The extension launcher's own process, the far side of ExtensionLauncher:
// forked from the phone while it has one thread, it settles in, prewarms and
// then starts a fresh extension, a child of the phone, for each request on
// its socket, answering with the extension's pid, until the phone closes its
// end. Runs on the
// launcher process's one thread and never returns; the phone's side
// (ExtensionLauncher) only starts it and speaks the request wire below.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "phone/supervision/ExtensionLauncher.h"
#include "platform/Foundation/ipc/ExtensionConnection.h"

namespace LauncherProcess {

// The launcher's end of the request socket, once it has settled in.
inline constexpr int kControlDescriptor = ExtensionConnection::kDescriptor;
// A request's one byte: an extension for a push that is on its way, or one
// started ahead of any push.
inline constexpr char kForPush = 'L';
inline constexpr char kAhead = 'A';

// A request's answer, one packet.
struct Answer {
  // The extension's pid, or -errno when it could not be started.
  std::int32_t pid = 0;
  // 0 when the extension was made the phone's child at once; else the errno
  // with which the kernel refused that, and the extension was started the
  // slower way, through a process between that exits.
  std::int32_t indirectBecause = 0;
};

// The launcher's process on `control`, its end of the request socket, with
// `phone` its parent. `processName` is the phone's, which extensions take
// back. Never returns.
[[noreturn]] void serve(int control, pid_t phone, const char* processName,
                        const ExtensionLauncher::Options& options);

}  // namespace LauncherProcess
