#include "src/service.h"

int main(int argc, char** argv) { return app::RunService(argc, argv); }
