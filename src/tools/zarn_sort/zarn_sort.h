#pragma once

namespace velmora::zarn_sort {

// The command line of zarn_sort:
//
//   zarn_sort --order vertex|edge-out|edge-in|index [--oid-column N]
//             [--rankable] [--delimiter C] [--quote C] [--escape C]
//             [--memory-bytes N] [--run-dir DIR] INPUT OUTPUT
//
// Sorts the CSV file INPUT into OUTPUT (external_sort.h). The dialect bytes
// default to ',', '"' and '\'; each option takes exactly one byte. A vertex
// sort needs --oid-column, the 0-based field of the oid.
//
// On success prints one line on standard output (rows, runs, merge passes)
// and returns 0. A failed sort prints "zarn_sort: " and the error, which
// names the file and line, on standard error and returns 1; a command line
// that does not parse prints the parser's message and returns 2.
//
// The program (main.cpp, not this function) also ends by SIGTERM when the
// process that started it ends, and at once with status 1 when that process
// is gone before it could ask for that signal.
int run(int argc, char** argv);

}  // namespace velmora::zarn_sort
