// The phone program.
#include "app/qorsipclientmodule.h"

int main(int argc, char **argv) { QorRunProgram(argc, argv); }
