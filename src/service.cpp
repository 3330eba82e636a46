#include "src/service.h"

namespace app {

int RunService(int, char**) { return 0; }

}  // namespace app
