// The phone's entry: the one door from the extension runtime into the phone.
// The runtime calls it when no phone started the process (PhoneRegistration.cpp
// registers it as the runtime's host); it runs the notification host over
// standard input and output until input ends or a stop signal arrives, and
// then ends the process with its exit status, skipping the libraries'
// teardown (a sanitizer build returns the status instead, so that the
// sanitizer's checks at exit run). `entry` is the
// runtime's own entry point: a forked extension process enters it directly.
// `prewarm` (may be null) is what the runtime can do once for every
// extension ahead of its first push, step by step (see NSExtensionPrewarm):
// the extension launcher runs it.
#pragma once

int PhoneMain(int argc, char** argv, int (*entry)(int argc, char** argv),
              bool (*prewarm)(int step) = nullptr);
