// The trust store of a session's TLS contexts, built from its configuration.
// Safe from any thread; the last store built is kept for the process.
#pragma once

#include <openssl/types.h>

#include <memory>

#include "platform/Foundation/URLSessionConfiguration.h"

// The trust store for `configuration`. The last one built is kept for the
// process, so that sessions of the same trust (every session of an
// extension, and every extension forked after a prewarm) build none.
std::shared_ptr<X509_STORE> trustStoreFor(const URLSessionConfiguration& configuration);
