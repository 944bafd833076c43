/*
 * Drives the sort from the command line and provides /proc-based process checks for ending with a
 * starter. run parses options with CLI11, then checks the order and the three dialect bytes in a
 * fixed sequence that reports only the first problem. It fills SortSettings, hands them to
 * sort_csv_file and prints a one-line summary, with exit status 0, 1 or 2. starter_pid,
 * is_forebear and has_ended share proc_stat, which reads a process's state and parent pid from its
 * /proc stat file; is_forebear climbs the parent chain through it.
 */
#include "tools/zarn_sort/zarn_sort.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "common/util/text.h"
#include "common/util/unique_fd.h"
#include "tools/zarn_direct_load/sst_builder/csv_reader.h"
#include "tools/zarn_sort/external_sort.h"

namespace velmora::zarn_sort {

namespace {

// Covers both CLI11 parse failures and the checks made after parsing, keeping them apart from the
// status 1 of a failed sort.
constexpr int kUsageExitStatus = 2;

struct ProcStat {
  char state = 0;
  pid_t ppid = 0;
};

// The state and parent of `pid`, as /proc tells; nullopt where it cannot tell.
// Read with plain reads: the process may end between the open and the read,
// which then fails (ESRCH), and a stream would throw there.
std::optional<ProcStat> proc_stat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  // UniqueFd closes the descriptor when the function returns.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  const std::string stat = read_to_end(fd.get());
  // "pid (comm) state ppid ...", where comm may hold anything.
  const size_t close = stat.rfind(") ");
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  ProcStat result;
  long ppid = 0;
  // state is read as one character; the parent pid is read as a long, then narrowed to pid_t.
  if (!(rest >> result.state >> ppid)) return std::nullopt;
  result.ppid = static_cast<pid_t>(ppid);
  return result;
}

// A dialect byte: exactly one byte of the argument.
std::optional<uint8_t> one_byte(const std::string& text) {
  // A character of more than one byte in UTF-8, such as "é", is rejected.
  if (text.size() != 1) return std::nullopt;
  return static_cast<uint8_t>(text[0]);
}

}  // namespace

std::optional<pid_t> starter_pid(std::string_view value) {
  // Read as unsigned, for which from_chars takes neither a sign nor blanks.
  uint64_t pid = 0;
  // Because the target is unsigned, a leading '+' or '-' and leading blanks fail to parse at all.
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), pid);
  // Partial parses are refused, so "12x" gives nullopt; so is an out-of-range value reported by
  // from_chars.
  if (error != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  // 0 and any number above the largest pid_t are refused.
  if (pid == 0 || pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Starting at parent, each step compares against pid, then moves to that process's parent. For
// example, with pid 100 and parent 200 whose parent is 100, the second step returns true. The walk
// stops with false at pid 1 or 0, on a failed /proc read, or after 4096 steps.
bool is_forebear(pid_t pid, pid_t parent) {
  for (int step = 0; step < 4096; ++step) {  // more than any chain of processes
    if (parent == pid) return true;
    if (parent <= 1) return false;
    const std::optional<ProcStat> stat = proc_stat(parent);
    if (!stat.has_value()) return false;
    parent = stat->ppid;
  }
  return false;
}

bool has_ended(pid_t pid) {
  // EPERM: it lives, as someone else's.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::optional<ProcStat> stat = proc_stat(pid);
  // Z is a zombie and X a dead process; an unreadable stat counts as not ended.
  return stat.has_value() && (stat->state == 'Z' || stat->state == 'X');
}

int run(int argc, char** argv) {
  CLI::App app{"Sorts one CSV file into the order an SST builder reads it in.", "zarn_sort"};
  std::string order_name;
  size_t oid_column = 0;
  bool rankable = false;
  std::string delimiter = ",";
  std::string quote = "\"";
  std::string escape = "\\";
  // Taking the default from SortSettings keeps an absent --memory-bytes equal to the sort's own
  // default.
  uint64_t memory_bytes = SortSettings{}.memory_bytes;
  std::string run_dir;
  std::string input;
  std::string output;
  app.add_option("--order", order_name, "vertex, edge-out, edge-in or index")->required();
  // The option is kept so count() can tell whether --oid-column was given, since its default of 0
  // is itself a valid column.
  CLI::Option* oid_option = app.add_option("--oid-column", oid_column, "vertex files: the 0-based field of the oid");
  app.add_flag("--rankable", rankable, "edge files: the last field is the rank");
  app.add_option("--delimiter", delimiter, "the field delimiter, one byte");
  app.add_option("--quote", quote, "the quote, one byte");
  app.add_option("--escape", escape, "the escape inside quoted fields, one byte");
  app.add_option("--memory-bytes", memory_bytes, "the memory the sort may hold");
  app.add_option("--run-dir", run_dir, "where the run files go (default: beside the output)");
  app.add_option("input", input, "the CSV file to sort")->required();
  app.add_option("output", output, "the sorted file to write")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the parser's message; --help yields 0, and every other parse failure becomes
    // status 2.
    const int status = app.exit(e);
    return status == 0 ? 0 : kUsageExitStatus;
  }

  SortSettings settings;
  const std::optional<SortOrder> order = parse_sort_order(order_name);
  const std::optional<uint8_t> d = one_byte(delimiter);
  const std::optional<uint8_t> q = one_byte(quote);
  const std::optional<uint8_t> x = one_byte(escape);
  std::string usage_error;
  if (!order.has_value()) {
    usage_error = "--order must be vertex, edge-out, edge-in or index, not " + text::quoted(order_name);
  } else if (*order == SortOrder::kVertex && oid_option->count() == 0) {
    usage_error = "a vertex sort needs --oid-column";
  } else if (delimiter.empty() || quote.empty() || escape.empty()) {
    // An empty argument is what a NUL byte becomes on a command line; the
    // dialect check refuses NUL with the same reason.
    usage_error = fmt::format("{} is empty; it takes exactly one byte, which cannot be NUL: no program argument "
                              "can hold a NUL byte",
                              delimiter.empty() ? "--delimiter" : quote.empty() ? "--quote" : "--escape");
  } else if (!d.has_value() || !q.has_value() || !x.has_value()) {
    // Reached when an argument is longer than one byte.
    usage_error = "--delimiter, --quote and --escape each take exactly one byte";
  } else if (std::optional<std::string> fault =
                 zarn_direct_load::csv_dialect_fault({*d, *q, *x}, {"", "--delimiter", "--quote", "--escape"})) {
    usage_error = std::move(*fault);
  }
  if (!usage_error.empty()) {
    std::fprintf(stderr, "zarn_sort: %s\n", usage_error.c_str());
    return kUsageExitStatus;
  }
  // Reached only after every check passed, so order, d, q and x all hold values here.
  settings.rule.order = *order;
  settings.rule.oid_column = oid_column;
  settings.rule.rankable = rankable;
  settings.dialect = {*d, *q, *x};
  settings.memory_bytes = memory_bytes;
  settings.run_dir = run_dir;

  const Result<SortStats> stats = sort_csv_file(input, output, settings);
  if (!stats.ok()) {
    std::fprintf(stderr, "zarn_sort: %s\n", stats.error().message().c_str());
    // A failed sort exits with 1, which separates it from usage errors.
    return 1;
  }
  std::string line;
  // output_written is false when the input held no records, and the summary says so instead of
  // giving counts.
  if (stats->output_written) {
    line = fmt::format("sorted {} into {}: {} rows, {} runs, {} merge passes\n", text::quoted(input),
                       text::quoted(output), stats->rows, stats->runs, stats->merge_passes);
  } else {
    line = fmt::format("{} holds no records: nothing written\n", text::quoted(input));
  }
  std::fputs(line.c_str(), stdout);
  return 0;
}

}  // namespace velmora::zarn_sort
