#include <malloc.h>

#include "src/service.h"

int main(int argc, char** argv) {
  // A few threads do all the work; more malloc arenas than two would only keep memory
  // that a burst left behind.
  mallopt(M_ARENA_MAX, 2);
  return app::RunService(argc, argv);
}
