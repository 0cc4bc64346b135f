// The extension runtime: the process's entry point. Started by the phone, it
// reads pushes from the phone's connection and creates a new instance of the
// registered principal class for each one; started any other way (from a
// shell), it runs the host registered with NSExtensionRegisterHost (the
// phone, which starts the extension's process as it needs one). It returns
// the process's exit status.
#pragma once

#include <memory>

// Declared only: the principal class's own header brings the whole class to
// the file that declares it, and Foundation never includes UserNotifications.
class UNNotificationServiceExtension;

using PrincipalClassFactory = std::shared_ptr<UNNotificationServiceExtension> (*)();

// Registers the extension's principal class; the macro below does it during
// static initialisation. Returns false if a principal class was already set.
bool NSExtensionRegisterPrincipalClass(const char* name, PrincipalClassFactory factory);

int NSExtensionMain(int argc, char** argv);

// Does now, in steps 0, 1, ..., what every extension process started later
// would do at its start: the HTTP session's libraries initialised and its
// trust store read (0), the TLS library's first handshake paid (1), the
// bundle's string table read and, for the person's language, its plural
// rules loaded (2). True while there is a further step. Starts no thread
// (the session itself is made on the first push), so a process that has run
// any steps may fork extensions, each of which finds that work done and does
// the rest itself.
bool NSExtensionPrewarm(int step);

// Declares `Module.Class` as the extension's principal class.
#define NS_EXTENSION_PRINCIPAL_CLASS(Module, Class)                      \
  [[maybe_unused]] static const bool kRegistered##Class =                \
      NSExtensionRegisterPrincipalClass(#Module "." #Class, []() {       \
        return std::static_pointer_cast<UNNotificationServiceExtension>( \
            std::make_shared<Class>());                                  \
      })
