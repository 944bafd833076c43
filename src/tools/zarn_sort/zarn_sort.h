#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace velmora::zarn_sort {

// The environment variable by which a starter asks the program it starts to
// end with it, holding the starter's pid in decimal. The loader sets it for
// the scripts, and the scripts for their sorts.
inline constexpr char kEndWithParentVariable[] = "ZARN_END_WITH_PARENT";

// The pid a value of kEndWithParentVariable names: one or more ASCII digits
// giving a number from 1 to the largest pid_t; nullopt for anything else
// (a sign, blanks, other characters, 0, too large a number).
std::optional<pid_t> starter_pid(std::string_view value);

// Whether `pid` is `parent` or one of its forebears, as /proc tells (false
// where it cannot tell).
bool is_forebear(pid_t pid, pid_t parent);

// Whether `pid` names no process, or one that has ended and waits for its
// reaper (a zombie, as /proc tells).
bool has_ended(pid_t pid);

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
// The program (main.cpp, not this function) ends with its starter only when
// asked to by kEndWithParentVariable: it then gets SIGTERM when its parent
// ends, and ends as by SIGTERM within about two seconds of the starter's end
// when the starter is a forebear further up (a wrapper stands between them).
// It ends at once with status 1, before reading its command line, when the
// process named is neither its parent nor a forebear of it (the starter is
// already gone, or was never one of them). Without the variable, or with it
// empty, it runs to its end whatever becomes of its starter; a value that
// names no pid is taken as no ask, with a line on standard error, and so is
// one that cannot be seen: the parent lies outside the program's pid
// namespace (its parent pid reads 0).
int run(int argc, char** argv);

}  // namespace velmora::zarn_sort
