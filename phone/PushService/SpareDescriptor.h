// One descriptor held in reserve, so that a listener that meets the
// descriptor limit can still take the connection waiting on it and close it,
// instead of finding it ready again on every turn while the client waits.
// Owned by one thread. Holding nothing (it could not be opened, or is
// released) is a state like any other: every call is safe in it.
#pragma once

#include "phone/PushService/OwnedDescriptor.h"

class SpareDescriptor {
 public:
  // Takes the spare (a descriptor of /dev/null); false when none could be had.
  bool take();
  bool held() const { return spare_.valid(); }
  // Closes the spare, so that the next descriptor made can have its number.
  void release() { spare_.reset(); }

 private:
  OwnedDescriptor spare_;
};
