// Dwellan: the Sony tether helper. Commands on standard input, results,
// events and log records on standard output, one JSON object per line.
#include "dwellan.h"

int main(int argc, char** argv) { return dwellan::runMain(argc, argv); }
