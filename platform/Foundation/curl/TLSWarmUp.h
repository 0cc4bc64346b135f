// Pays the TLS library's first-use costs in the calling process: the first
// handshake of a process fetches every algorithm it uses from the library's
// providers, builds the decoders a certificate's key needs and runs the
// verification code cold, several milliseconds a later handshake does not
// pay. A process that warms up and then forks hands all of it to each
// child, and so the warm-up builds nothing a client's handshake would not
// (no key encoders). Synchronous, on the calling thread; starts no thread and touches
// no network or file.
#pragma once

namespace TLSWarmUp {

// One whole TLS handshake in memory, between a client with the library's
// default settings and a server with a key and certificate made for it
// alone (trusted by nothing but that client), and one record each way.
// True when the handshake completed; false leaves only the work done.
bool run();

}  // namespace TLSWarmUp
