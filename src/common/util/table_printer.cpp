#include "common/util/table_printer.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace velmora {

namespace {

constexpr size_t kPadding = 1;  // blanks on either side of a cell's text

// A cell as it is laid out: its text, first column and span, and its size
// in display columns and lines. A row holds only its own cells; the columns
// after them are empty cells that take no memory, so that a table of many
// short rows beside one long one stays as small as its cells.
struct LaidCell {
  std::string_view text;
  size_t column = 0;
  size_t span = 1;
  size_t width = 0;
  size_t height = 0;
};

struct LaidRow {
  std::vector<LaidCell> cells;
  size_t height = 1;
};

// The next line of a cell text from `pos`, which it moves past the line:
// lines end at '\n', a '\r' before the break is dropped, and a final break
// starts no empty line.
std::string_view next_line(std::string_view text, size_t& pos) {
  size_t end = text.find('\n', pos);
  const bool last = end == std::string_view::npos;
  if (last) end = text.size();
  std::string_view line = text.substr(pos, end - pos);
  if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = last ? text.size() : end + 1;
  return line;
}

size_t span_count(const TableRow& row) {
  size_t n = 0;
  for (const auto& cell : row) n += std::max<size_t>(cell.span, 1);
  return n;
}

LaidRow lay_out(const TableRow& row) {
  LaidRow laid;
  laid.cells.reserve(row.size());
  size_t column = 0;
  for (const auto& cell : row) {
    LaidCell c{cell.text, column, std::max<size_t>(cell.span, 1)};
    for (size_t pos = 0; pos < c.text.size(); ++c.height) {
      c.width = std::max(c.width, text::display_width(next_line(c.text, pos)));
    }
    laid.height = std::max(laid.height, c.height);
    column += c.span;
    laid.cells.push_back(c);
  }
  return laid;
}

// Width of the cell area from column `first` over `span` columns, separators
// and inner padding included, but not the outer padding.
size_t covered_width(const std::vector<size_t>& widths, size_t first, size_t span) {
  size_t w = 0;
  for (size_t c = first; c < first + span; ++c) w += widths[c];
  return w + (span - 1) * (2 * kPadding + 1);
}

std::vector<size_t> column_widths(const std::vector<LaidRow>& rows, size_t columns) {
  std::vector<size_t> widths(columns, 0);
  for (const auto& row : rows) {
    for (const auto& cell : row.cells) {
      if (cell.span == 1) widths[cell.column] = std::max(widths[cell.column], cell.width);
    }
  }
  // Narrow spans first, so that a wide span sees the columns its narrower
  // neighbours already needed.
  std::vector<const LaidCell*> spanning;
  for (const auto& row : rows) {
    for (const auto& cell : row.cells) {
      if (cell.span > 1) spanning.push_back(&cell);
    }
  }
  std::stable_sort(spanning.begin(), spanning.end(),
                   [](const LaidCell* a, const LaidCell* b) { return a->span < b->span; });
  for (const LaidCell* cell : spanning) {
    const size_t need = cell->width;
    const size_t have = covered_width(widths, cell->column, cell->span);
    if (need <= have) continue;
    const size_t extra = need - have;
    for (size_t i = 0; i < cell->span; ++i) {
      widths[cell->column + i] += extra / cell->span + (i < extra % cell->span ? 1 : 0);
    }
  }
  return widths;
}

// Walks the vertical lines of one row from left to right: at(k) is true when
// a line runs between column k and k + 1, that is unless a spanning cell
// covers both. Calls must come in ascending k.
class VerticalLines {
 public:
  explicit VerticalLines(const LaidRow* row) : row_(row) {}
  bool at(size_t k) {
    if (row_ == nullptr) return false;
    const auto& cells = row_->cells;
    while (next_ < cells.size() && cells[next_].column + cells[next_].span - 1 <= k) ++next_;
    return next_ == cells.size() || cells[next_].column > k;
  }

 private:
  const LaidRow* row_;
  size_t next_ = 0;
};

// The table's lines go to `emit` one at a time, each with its '\n', in a
// buffer reused from line to line: the whole text is never held at once.
template <class Emit>
void append_line(std::string& line, Emit& emit, const std::vector<size_t>& widths, char fill, const LaidRow* above,
                 const LaidRow* below) {
  line.clear();
  line.push_back('+');
  VerticalLines up(above);
  VerticalLines down(below);
  for (size_t c = 0; c < widths.size(); ++c) {
    line.append(widths[c] + 2 * kPadding, fill);
    if (c + 1 < widths.size()) {
      const bool meets = up.at(c) || down.at(c);
      line.push_back(meets ? '+' : fill);
    }
  }
  line.append("+\n");
  emit(std::string_view(line));
}

template <class Emit>
void append_row(std::string& line, Emit& emit, const std::vector<size_t>& widths, const LaidRow& row,
                std::vector<size_t>& cursors) {
  cursors.assign(row.cells.size(), 0);
  const size_t own_columns = row.cells.empty() ? 0 : row.cells.back().column + row.cells.back().span;
  for (size_t i = 0; i < row.height; ++i) {
    line.clear();
    line.push_back('|');
    // A line starts and ends with a bar, even where there is no column between.
    if (widths.empty()) line.push_back('|');
    for (size_t k = 0; k < row.cells.size(); ++k) {
      const LaidCell& cell = row.cells[k];
      const size_t width = covered_width(widths, cell.column, cell.span);
      const std::string_view text_line =
          cursors[k] < cell.text.size() ? next_line(cell.text, cursors[k]) : std::string_view{};
      line.append(kPadding, ' ');
      line.append(text_line);
      line.append(width - std::min(width, text::display_width(text_line)), ' ');
      line.append(kPadding, ' ');
      line.push_back('|');
    }
    for (size_t c = own_columns; c < widths.size(); ++c) {
      line.append(widths[c] + 2 * kPadding, ' ');
      line.push_back('|');
    }
    line.push_back('\n');
    emit(std::string_view(line));
  }
}

template <class Emit>
void write_table(bool has_title, const TableRow& title, const std::vector<TableRow>& rows, Emit emit) {
  size_t columns = has_title ? span_count(title) : 0;
  for (const auto& row : rows) columns = std::max(columns, span_count(row));

  // The title, when there is one, is laid out first.
  std::vector<LaidRow> laid;
  laid.reserve(rows.size() + 1);
  if (has_title) laid.push_back(lay_out(title));
  for (const auto& row : rows) laid.push_back(lay_out(row));
  const std::vector<size_t> widths = column_widths(laid, columns);

  // Every line is as wide as the table: a separator is exactly that many
  // bytes, a text line that many or more where characters take several bytes.
  std::string line;
  line.reserve(columns == 0 ? 3 : covered_width(widths, 0, columns) + 2 * kPadding + 3);
  std::vector<size_t> cursors;
  append_line(line, emit, widths, '-', nullptr, laid.empty() ? nullptr : &laid.front());
  for (size_t r = 0; r < laid.size(); ++r) {
    append_row(line, emit, widths, laid[r], cursors);
    const bool last = r + 1 == laid.size();
    if (has_title && r == 0) {
      append_line(line, emit, widths, '=', &laid[r], last ? nullptr : &laid[r + 1]);
    } else if (!last) {
      append_line(line, emit, widths, '-', &laid[r], &laid[r + 1]);
    }
  }
  append_line(line, emit, widths, '-', laid.empty() ? nullptr : &laid.back(), nullptr);
}

}  // namespace

void TextTable::set_title(TableRow title) {
  title_ = std::move(title);
  has_title_ = true;
}

void TextTable::add_row(TableRow row) { rows_.push_back(std::move(row)); }

std::string TextTable::render() const {
  std::string out;
  write_table(has_title_, title_, rows_, [&out](std::string_view line) { out.append(line); });
  return out;
}

void TextTable::print(std::FILE* out) const {
  // A failed or short write to a terminal is deliberately not reported.
  write_table(has_title_, title_, rows_,
              [out](std::string_view line) { (void)std::fwrite(line.data(), 1, line.size(), out); });
  (void)std::fflush(out);
}

}  // namespace velmora
