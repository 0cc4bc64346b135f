// The phone as the host of the extension runtime: linked into a program (an
// object library, so that this registration is never dropped), it makes a
// process not started by a phone the phone itself.
#include "phone/cli/PhoneMain.h"
#include "platform/Foundation/NSExtensionHost.h"

namespace {

[[maybe_unused]] const bool kPhoneRegistered = NSExtensionRegisterHost(&PhoneMain);

}  // namespace
