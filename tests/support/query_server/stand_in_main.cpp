#include "support/query_server/stand_in_command.h"

int main(int argc, char** argv) { return velmora::testing::run_stand_in(argc, argv); }
