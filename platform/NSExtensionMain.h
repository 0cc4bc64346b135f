// The extension runtime: the process's entry point. NSExtensionMain runs the
// notification host over standard input and output and creates a new
// instance of the registered principal class for every push it hands over.
// It returns the process's exit status once every push has been shown.
#pragma once

#include <memory>

#include "platform/UserNotifications.h"

using PrincipalClassFactory = std::shared_ptr<UNNotificationServiceExtension> (*)();

// Registers the extension's principal class; the macro below does it during
// static initialisation. Returns false if a principal class was already set.
bool NSExtensionRegisterPrincipalClass(const char* name, PrincipalClassFactory factory);

int NSExtensionMain(int argc, char** argv);

// Declares `Module.Class` as the extension's principal class.
#define NS_EXTENSION_PRINCIPAL_CLASS(Module, Class)                      \
  [[maybe_unused]] static const bool kRegistered##Class =                \
      NSExtensionRegisterPrincipalClass(#Module "." #Class, []() {       \
        return std::static_pointer_cast<UNNotificationServiceExtension>( \
            std::make_shared<Class>());                                  \
      })
