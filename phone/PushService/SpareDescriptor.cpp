/*
 * Fills the reserve from /dev/null, opening nothing while one is held.
 */
#include "phone/PushService/SpareDescriptor.h"

#include <fcntl.h>

bool SpareDescriptor::take() {
  if (!spare_.valid()) spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return spare_.valid();
}
