/*
 * Both texts are written by length, so neither needs a terminating zero; the explicit flushes
 * matter because std::_Exit need not flush stdio.
 */
#include "src/fatal_stop.h"

#include <cstdio>
#include <cstdlib>

namespace app {

void FatalStop(std::string_view errorText, std::string_view message) {
  std::fwrite(errorText.data(), 1, errorText.size(), stdout);
  std::fflush(stdout);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace app
