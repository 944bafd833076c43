#include "tools/zarn_sort/zarn_sort.h"

int main(int argc, char** argv) { return velmora::zarn_sort::run(argc, argv); }
