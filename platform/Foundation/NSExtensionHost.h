// The host the extension runtime runs when no phone started the process (a
// shell did): the stand-in phone registers its entry here during static
// initialisation, from an object file linked into the executable, so the
// platform neither includes nor links the phone. Registered once, before
// main; read only by NSExtensionMain, on the main thread.
#pragma once

// `entry` is the runtime's own entry point, which a forked extension process
// enters directly; `prewarm` is NSExtensionPrewarm. Returns the process's
// exit status.
using NSExtensionHostEntry = int (*)(int argc, char** argv, int (*entry)(int argc, char** argv),
                                     bool (*prewarm)(int step));

// Registers the host. False, and nothing changes, when a host is already
// registered or `host` is null. A process without one that is not started by
// a phone says so and exits with status 2.
bool NSExtensionRegisterHost(NSExtensionHostEntry host);
