// The zelvio program: the shell is assembled in app/Program.
#include "app/Program.h"

int main(int argc, char** argv) { return zelvio::RunProgram(argc, argv); }
