#pragma once

namespace velmora::testing {

// The command line of velmora_stand_in:
//
//   velmora_stand_in serve --config FILE
//     Runs one stand-in server (stand_in_server.h) with the configuration
//     FILE (stand_in_settings.h; a sample is stand_in.example.toml) until
//     SIGINT or SIGTERM. Once it listens, prints the port alone on a line of
//     standard output (and writes the port file, when configured); log
//     lines go to standard error. Returns 0 after a signal, 1 when the
//     server cannot start.
//
//   velmora_stand_in dump --db DIR [--list N]
//     Prints what the database in DIR holds (db_dump.h): the count lines
//     and, with --list, the first N entries of each group decoded. Opens it
//     read-only, so a running server may keep it. Returns 0, or 1 when it
//     cannot be read.
//
// A command line that does not parse prints the parser's message and returns
// 2. Errors go to standard error as "velmora_stand_in: " and the error.
int run_stand_in(int argc, char** argv);

}  // namespace velmora::testing
