// Random identifiers for messages and for the request client's queues.
#pragma once

#include <string>

namespace quop {

// A new random (version 4) UUID in lower-case text, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string newUuid();

}  // namespace quop
