// mirn-engine: the engine service, reached over its control socket.
#include "engine/host/engine_program.h"

int main(int argc, char** argv) { mirn::runEngineProgram(argc, argv); }
