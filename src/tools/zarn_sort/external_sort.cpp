#include "tools/zarn_sort/external_sort.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error/error_into.h"
#include "common/util/text.h"
#include "tools/zarn_direct_load/sst_builder/csv_writer.h"
#include "tools/zarn_sort/packed_record.h"
#include "tools/zarn_sort/run_file.h"

namespace velmora::zarn_sort {

namespace {

using zarn_direct_load::CsvDialect;
using zarn_direct_load::CsvReader;
using zarn_direct_load::CsvRecordEncoder;
using zarn_direct_load::CsvRecord;
using zarn_direct_load::CsvWriter;

constexpr uint64_t kMinMemory = 4096;
// Kept out of the record and merge buffers for the process itself (code,
// libraries, allocator: about 6 MiB) and the smaller buffers, so that from
// a budget of 16 MiB up the whole process stays within it. A smaller budget
// keeps half.
constexpr uint64_t kMaxReserve = uint64_t{8} << 20;
// Each run being merged reads through a buffer of about this size, which
// sets how many runs one merge takes.
constexpr uint64_t kMergeBufferTarget = uint64_t{1} << 20;
constexpr size_t kMaxFanIn = 256;
constexpr size_t kMinIoBuffer = 4096;
constexpr size_t kMaxIoBuffer = size_t{1} << 20;

// How the memory budget is spent: while reading, on the record buffer and
// one run writer; while merging, on one reader per run and one writer.
struct Budget {
  size_t run_buffer = 0;
  size_t writer_buffer = 0;
  size_t fan_in = 0;
  size_t merge_buffer = 0;
};

Budget plan_budget(uint64_t memory_bytes) {
  const uint64_t memory = std::max(memory_bytes, kMinMemory);
  const uint64_t reserve = std::min(memory / 2, kMaxReserve);
  Budget b;
  b.writer_buffer = std::clamp<size_t>(static_cast<size_t>(reserve / 2), kMinIoBuffer, kMaxIoBuffer);
  b.run_buffer = static_cast<size_t>(memory - reserve);
  b.fan_in = std::clamp<size_t>(static_cast<size_t>(memory / kMergeBufferTarget), 2, kMaxFanIn);
  b.merge_buffer = std::max<size_t>(static_cast<size_t>((memory - reserve) / (b.fan_in + 1)), kMinIoBuffer);
  return b;
}

ErrorCode in_file(const std::filesystem::path& file, const ErrorCode& e) {
  return ErrorCode(e.kind(), fmt::format("{}: {}", text::quoted(file.native()), e.message()));
}

ErrorCode at_line(const std::filesystem::path& file, uint64_t line, const ErrorCode& e) {
  return ErrorCode(e.kind(), fmt::format("{}, line {}: {}", text::quoted(file.native()), line, e.message()));
}

ErrorCode io_error(std::string_view what, const std::filesystem::path& path, int errnum) {
  return ErrorCode::IoError(fmt::format("{} {}: {}", what, text::quoted(path.native()), os_error_text(errnum)));
}

// A folder of the sort's own for its run files, made on first use inside
// `parent` and removed with everything in it when the sort ends.
class RunFolder {
 public:
  explicit RunFolder(std::filesystem::path parent) : parent_(std::move(parent)) {}
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  ~RunFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    // Best effort: the sort has ended either way, and the scripts remove the
    // parent folder after their sorts.
    std::filesystem::remove_all(path_, ec);
  }

  Result<std::filesystem::path> next_run_path() {
    if (path_.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent_, ec);
      if (ec) return Err(io_error("cannot create the run folder", parent_, ec.value()));
      std::string name = (parent_ / "zarn_sort.XXXXXX").native();
      if (::mkdtemp(name.data()) == nullptr) return Err(io_error("cannot create a run folder in", parent_, errno));
      path_ = std::move(name);
    }
    return path_ / fmt::format("run-{}", count_++);
  }

  // Drops a run file that has been merged; what is left goes with the folder.
  static void remove_run(const std::filesystem::path& run) {
    std::error_code ec;
    std::filesystem::remove(run, ec);
  }

 private:
  std::filesystem::path parent_;
  std::filesystem::path path_;
  uint64_t count_ = 0;
};

// The output, written under a temporary name beside it until commit()
// renames it into place; a file that is never committed is removed.
class OutputFile {
 public:
  static Result<std::unique_ptr<OutputFile>> create(const std::filesystem::path& output, CsvDialect dialect) {
    const std::filesystem::path folder = output.has_parent_path() ? output.parent_path() : ".";
    std::string temp = (folder / ("." + output.filename().native() + ".zarn_sort.XXXXXX")).native();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return Err(io_error("cannot create a file beside the output", output, errno));
    // mkstemp leaves the file readable by its owner only; the output gets the
    // mode any new file of the process would get.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const bool chmod_ok = ::fchmod(fd, 0666 & ~mask) == 0;
    const int chmod_errno = errno;
    ::close(fd);
    std::unique_ptr<OutputFile> out(new OutputFile(output, temp));
    if (!chmod_ok) return Err(io_error("cannot set the mode of", temp, chmod_errno));
    Result<CsvWriter> writer = CsvWriter::create(temp, dialect);
    if (!writer.ok()) return Err(in_file(temp, writer.error()));
    out->writer_.emplace(std::move(writer).value());
    return out;
  }

  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    writer_.reset();
    if (!committed_) (void)::unlink(temp_.c_str());  // never renamed: nothing of it may stay
  }

  Status write(std::span<const std::string_view> fields) {
    Status s = writer_->write_record(fields);
    if (!s.ok()) return Err(in_file(output_, s.error()));
    return ok_status();
  }
  Status write(std::span<const std::string> fields) {
    Status s = writer_->write_record(fields);
    if (!s.ok()) return Err(in_file(output_, s.error()));
    return ok_status();
  }

  Status write_encoded(std::string_view records) {
    Status s = writer_->write_encoded(records);
    if (!s.ok()) return Err(in_file(output_, s.error()));
    return ok_status();
  }

  Status commit() {
    Status s = writer_->flush();
    if (!s.ok()) return Err(in_file(output_, s.error()));
    writer_.reset();
    if (::rename(temp_.c_str(), output_.c_str()) != 0) return Err(io_error("cannot rename into", output_, errno));
    committed_ = true;
    return ok_status();
  }

 private:
  OutputFile(std::filesystem::path output, std::filesystem::path temp)
      : output_(std::move(output)), temp_(std::move(temp)) {}

  std::filesystem::path output_;
  std::filesystem::path temp_;
  std::optional<CsvWriter> writer_;
  bool committed_ = false;
};

// One run being formed: packed records from the front of one block, their
// sort entries from its back, so the budget is shared between them exactly.
// An entry holds the first W words of the key and the record's offset,
// which, growing with input order, breaks ties between equal keys. When the
// key is exactly those words (kExact) the entry alone decides the order;
// otherwise equal words fall back to the whole key in the record.
template <size_t W, bool kExact>
class RunBuffer {
 public:
  static constexpr size_t kPrefetchDistance = 16;

  struct Entry {
    uint64_t words[W];
    uint64_t offset;
  };

  explicit RunBuffer(size_t capacity) : normal_capacity_(capacity) { allocate(capacity); }

  bool empty() const { return count_ == 0; }

  bool fits(size_t size) const {
    const size_t slots_at = (slot_capacity_ - count_) * sizeof(Entry);
    return slots_at >= used_ + sizeof(Entry) && size <= slots_at - used_ - sizeof(Entry);
  }

  // Makes the (empty) buffer big enough for one record of `size` bytes.
  void grow_for(size_t size) { allocate(size + 2 * sizeof(Entry)); }

  // Adds the packed record of `key` and `body`, of `size` bytes
  // (packed_size).
  void add(std::string_view key, std::string_view body, size_t size) {
    char* at = write_packed_head(bytes() + used_, key, body.size());
    std::memcpy(at, body.data(), body.size());
    Entry e{};
    for (size_t i = 0; i < key.size() && i < 8 * W; ++i) {
      e.words[i / 8] |= uint64_t{static_cast<uint8_t>(key[i])} << (56 - 8 * (i % 8));
    }
    e.offset = used_;
    slots_end()[-static_cast<std::ptrdiff_t>(count_) - 1] = e;
    used_ += size;
    ++count_;
  }

  void sort() {
    const char* base = bytes();
    const size_t used = used_;
    std::sort(slots_end() - count_, slots_end(), [base, used](const Entry& a, const Entry& b) {
      for (size_t i = 0; i < W; ++i) {
        if (a.words[i] != b.words[i]) return a.words[i] < b.words[i];
      }
      if constexpr (!kExact) {
        const int c = record_at(base, used, a.offset).key.compare(record_at(base, used, b.offset).key);
        if (c != 0) return c < 0;
      }
      return a.offset < b.offset;
    });
  }

  // Calls emit(PackedView) for every record in sorted order (after sort()).
  template <class Emit>
  Status for_each_sorted(Emit&& emit) const {
    const Entry* const first = slots_end() - count_;
    const char* const base = bytes();
    for (size_t i = 0; i < count_; ++i) {
      // Sorted order visits the records at random: fetch ahead of the reads.
      if (i + kPrefetchDistance < count_) {
        const char* ahead = base + first[i + kPrefetchDistance].offset;
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + 64);
      }
      VELMORA_RETURN_IF_ERROR(emit(record_at(base, used_, first[i].offset)));
    }
    return ok_status();
  }

  void clear() {
    used_ = 0;
    count_ = 0;
    if (capacity_ != normal_capacity_) allocate(normal_capacity_);
  }

  void release() {
    storage_.reset();
    capacity_ = slot_capacity_ = used_ = count_ = 0;
  }

 private:
  // Records written by this buffer always parse.
  static PackedView record_at(const char* base, size_t used, uint64_t offset) {
    PackedView v;
    size_t needed = 0;
    (void)parse_packed(std::string_view(base + offset, used - offset), &v, &needed);
    return v;
  }

  void allocate(size_t capacity) {
    // Uninitialised: pages that no record or entry reaches are never touched.
    storage_.reset(new std::byte[capacity]);
    capacity_ = capacity;
    slot_capacity_ = capacity / sizeof(Entry);
    used_ = 0;
    count_ = 0;
  }

  char* bytes() { return reinterpret_cast<char*>(storage_.get()); }
  const char* bytes() const { return reinterpret_cast<const char*>(storage_.get()); }
  // The entries sit just below this end, at a multiple of sizeof(Entry)
  // from the block's start, which operator new aligns for any Entry; the
  // block's bytes provide the storage that the entries live in.
  Entry* slots_end() { return std::launder(reinterpret_cast<Entry*>(storage_.get() + slot_capacity_ * sizeof(Entry))); }
  const Entry* slots_end() const {
    return std::launder(reinterpret_cast<const Entry*>(storage_.get() + slot_capacity_ * sizeof(Entry)));
  }

  size_t normal_capacity_;
  std::unique_ptr<std::byte[]> storage_;
  size_t capacity_ = 0;
  size_t slot_capacity_ = 0;
  size_t used_ = 0;
  size_t count_ = 0;
};

// Merges sorted runs, calling emit(PackedView) for each record in key order;
// records of equal keys come in the order of `runs`.
template <class Emit>
Status merge_runs(std::span<const std::filesystem::path> runs, size_t buffer_size, Emit&& emit) {
  std::vector<RunReader> readers;
  readers.reserve(runs.size());
  for (const std::filesystem::path& run : runs) {
    VELMORA_ASSIGN_OR_RETURN(RunReader reader, RunReader::open(run, buffer_size));
    readers.push_back(std::move(reader));
  }
  // A min-heap of reader positions: the smallest key on top, the earlier run
  // first among equal keys.
  const auto after = [&readers](size_t a, size_t b) {
    const int c = readers[a].current().key.compare(readers[b].current().key);
    return c != 0 ? c > 0 : a > b;
  };
  std::vector<size_t> heap;
  heap.reserve(readers.size());
  for (size_t i = 0; i < readers.size(); ++i) {
    VELMORA_ASSIGN_OR_RETURN(const bool more, readers[i].next());
    if (more) heap.push_back(i);
  }
  std::make_heap(heap.begin(), heap.end(), after);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), after);
    const size_t i = heap.back();
    VELMORA_RETURN_IF_ERROR(emit(readers[i].current()));
    VELMORA_ASSIGN_OR_RETURN(const bool more, readers[i].next());
    if (more) {
      std::push_heap(heap.begin(), heap.end(), after);
    } else {
      heap.pop_back();
    }
  }
  return ok_status();
}

// Merges groups of consecutive runs into new runs until one merge can take
// them all; consecutive groups keep equal keys in input order.
Result<std::vector<std::filesystem::path>> reduce_runs(std::vector<std::filesystem::path> runs, const Budget& budget,
                                                       RunFolder& folder, SortStats& stats) {
  while (runs.size() > budget.fan_in) {
    std::vector<std::filesystem::path> merged;
    for (size_t i = 0; i < runs.size(); i += budget.fan_in) {
      const size_t n = std::min(budget.fan_in, runs.size() - i);
      if (n == 1) {
        merged.push_back(runs[i]);
        continue;
      }
      VELMORA_ASSIGN_OR_RETURN(std::filesystem::path path, folder.next_run_path());
      VELMORA_ASSIGN_OR_RETURN(RunWriter writer, RunWriter::create(path, budget.writer_buffer));
      VELMORA_RETURN_IF_ERROR(merge_runs(std::span(runs).subspan(i, n), budget.merge_buffer,
                                         [&writer](const PackedView& v) { return writer.append(v.whole); }));
      VELMORA_RETURN_IF_ERROR(writer.finish());
      for (size_t j = i; j < i + n; ++j) RunFolder::remove_run(runs[j]);
      merged.push_back(std::move(path));
    }
    runs = std::move(merged);
    ++stats.merge_passes;
  }
  return runs;
}

struct SortInput {
  const std::filesystem::path& input;
  const std::filesystem::path& output;
  const SortSettings& settings;
  const Budget& budget;
  CsvReader& reader;
  SortKeyMaker& keys;
  std::span<const std::string_view> headers;
};

template <size_t W, bool kExact>
Result<SortStats> sort_records(const SortInput& in) {
  const std::filesystem::path run_parent =
      in.settings.run_dir.empty() ? (in.output.has_parent_path() ? in.output.parent_path() : ".")
                                  : in.settings.run_dir;
  RunFolder folder(run_parent);
  // Records are kept encoded as they will be written.
  const CsvRecordEncoder encoder(in.settings.dialect);
  std::string encoded;
  RunBuffer<W, kExact> buffer(in.budget.run_buffer);
  std::vector<std::filesystem::path> runs;
  SortStats stats;

  const auto spill = [&]() -> Status {
    buffer.sort();
    VELMORA_ASSIGN_OR_RETURN(std::filesystem::path path, folder.next_run_path());
    VELMORA_ASSIGN_OR_RETURN(RunWriter writer, RunWriter::create(path, in.budget.writer_buffer));
    VELMORA_RETURN_IF_ERROR(buffer.for_each_sorted([&writer](const PackedView& v) { return writer.append(v.whole); }));
    VELMORA_RETURN_IF_ERROR(writer.finish());
    runs.push_back(std::move(path));
    buffer.clear();
    ++stats.runs;
    return ok_status();
  };

  const auto add = [&](std::span<const std::string_view> fields, uint64_t line) -> Status {
    if (Status s = in.keys.make(fields); !s.ok()) return Err(at_line(in.input, line, s.error()));
    encoded.clear();
    encoder.append_encoded(in.keys.output_fields(), encoded);
    const size_t size = packed_size(in.keys.key(), encoded.size());
    if (!buffer.fits(size)) {
      if (!buffer.empty()) VELMORA_RETURN_IF_ERROR(spill());
      if (!buffer.fits(size)) buffer.grow_for(size);
    }
    buffer.add(in.keys.key(), encoded, size);
    ++stats.rows;
    return ok_status();
  };

  const bool index = in.settings.rule.order == SortOrder::kIndex;
  // An index file has no header: its first record is data.
  if (index) VELMORA_RETURN_IF_ERROR(add(in.headers, 1));
  CsvRecord record;
  for (;;) {
    Result<bool> more = in.reader.read_record(record);
    if (!more.ok()) return Err(in_file(in.input, more.error()));
    if (!*more) break;
    VELMORA_RETURN_IF_ERROR(add(record.fields(), record.position().line));
  }

  VELMORA_ASSIGN_OR_RETURN(std::unique_ptr<OutputFile> out, OutputFile::create(in.output, in.settings.dialect));
  if (index) {
    VELMORA_RETURN_IF_ERROR(out->write(std::span<const std::string>(SortKeyMaker::index_header(in.headers.size()))));
  } else {
    VELMORA_RETURN_IF_ERROR(out->write(in.headers));
  }
  const auto emit_csv = [&out](const PackedView& v) { return out->write_encoded(v.body); };

  if (runs.empty()) {
    buffer.sort();
    VELMORA_RETURN_IF_ERROR(buffer.for_each_sorted(emit_csv));
  } else {
    if (!buffer.empty()) VELMORA_RETURN_IF_ERROR(spill());
    buffer.release();
    VELMORA_ASSIGN_OR_RETURN(runs, reduce_runs(std::move(runs), in.budget, folder, stats));
    VELMORA_RETURN_IF_ERROR(merge_runs(runs, in.budget.merge_buffer, emit_csv));
  }
  VELMORA_RETURN_IF_ERROR(out->commit());
  return stats;
}

}  // namespace

Result<SortStats> sort_csv_file(const std::filesystem::path& input, const std::filesystem::path& output,
                                const SortSettings& settings) {
  const Budget budget = plan_budget(settings.memory_bytes);
  Result<CsvReader> reader = CsvReader::open(input, settings.dialect);
  if (!reader.ok()) return Err(ErrorCode::IoError(fmt::format("cannot open {}: {}", text::quoted(input.native()),
                                                              reader.error().message())));
  Result<std::span<const std::string_view>> headers = reader->headers();
  if (!headers.ok()) return Err(in_file(input, headers.error()));

  if (headers->empty()) {
    SortStats stats;
    if (settings.rule.order == SortOrder::kIndex) {
      stats.output_written = false;
      return stats;
    }
    VELMORA_ASSIGN_OR_RETURN(std::unique_ptr<OutputFile> out, OutputFile::create(output, settings.dialect));
    VELMORA_RETURN_IF_ERROR(out->commit());
    return stats;
  }

  Result<SortKeyMaker> keys = SortKeyMaker::create(settings.rule, headers->size());
  if (!keys.ok()) return Err(in_file(input, keys.error()));
  const SortInput in{input, output, settings, budget, *reader, *keys, *headers};
  switch (settings.rule.order) {
    case SortOrder::kVertex:
      return sort_records<1, true>(in);
    case SortOrder::kEdgeOut:
    case SortOrder::kEdgeIn:
      return settings.rule.rankable ? sort_records<3, true>(in) : sort_records<2, true>(in);
    case SortOrder::kIndex:
      return sort_records<2, false>(in);
  }
  return Err(ErrorCode::UnReachableError("unknown sort order"));
}

}  // namespace velmora::zarn_sort
