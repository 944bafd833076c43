/*
 * Hands the command line to run and exits with its result.
 */
#include "tools/zarn_direct_load/driver.h"

int main(int argc, char** argv) { return velmora::zarn_direct_load::run(argc, argv); }
