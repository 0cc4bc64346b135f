// The push service's files name the one owned-descriptor type every layer
// uses through this header.
#pragma once

#include "platform/Foundation/OwnedDescriptor.h"
