// How one transfer's easy handle is set up: the request as curl takes it, the
// TLS policy (peer and host always verified, the session's roots alone), the
// session's share handle, and the transfer's callbacks. Runs on the session's
// callback thread; the handle keeps pointers into `transfer`, `share` and
// `trustStore`, which must outlive it.
#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include "platform/Foundation/curl/CurlTransfer.h"

// Sets every option of `transfer`'s easy handle, whose URL is already made;
// false when libcurl refuses one or memory runs out.
bool configureEasyHandle(CurlTransfer& transfer, CURLSH* share, X509_STORE* trustStore);
