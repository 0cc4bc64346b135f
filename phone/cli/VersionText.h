// The text --version prints: the phone's version and the versions of the
// libraries it runs with, as each reports itself at run time (which may
// differ from the headers it was built against). Asking loads ICU, which
// otherwise stays unloaded until a banner needs it, so only --version asks.
#pragma once

#include <string>

// Lines "RavelwickWake X.Y.Z", "libcurl ...", "OpenSSL ...", "libnghttp2
// ...", "ICU ..." (or "ICU not available"), each ending in a newline.
std::string versionText();
