#include "common/proto/table_printer.h"

#include <algorithm>
#include <utility>

namespace velmora {

namespace {

constexpr size_t kPadding = 1;  // blanks on either side of a cell's text

// A row as it is laid out: every cell's lines, its first column and its span,
// with the row completed by empty cells up to the table's column count.
struct LaidCell {
  std::vector<std::string_view> lines;
  size_t column = 0;
  size_t span = 1;
};

struct LaidRow {
  std::vector<LaidCell> cells;
  size_t height = 1;
  // boundary[k] is true when a vertical line runs between column k and k + 1.
  std::vector<bool> boundary;
};

// Lines of a cell text: split at '\n', a '\r' before the break dropped, and no
// empty last line after a final break.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

size_t span_count(const TableRow& row) {
  size_t n = 0;
  for (const auto& cell : row) n += std::max<size_t>(cell.span, 1);
  return n;
}

LaidRow lay_out(const TableRow& row, size_t columns) {
  LaidRow laid;
  laid.boundary.assign(columns > 0 ? columns - 1 : 0, false);
  size_t column = 0;
  auto add = [&](std::vector<std::string_view> lines, size_t span) {
    laid.height = std::max(laid.height, lines.size());
    if (column + span < columns) laid.boundary[column + span - 1] = true;
    laid.cells.push_back(LaidCell{std::move(lines), column, span});
    column += span;
  };
  for (const auto& cell : row) add(split_lines(cell.text), std::max<size_t>(cell.span, 1));
  while (column < columns) add({}, 1);
  return laid;
}

// Width of the cell area from column `first` over `span` columns, separators
// and inner padding included, but not the outer padding.
size_t covered_width(const std::vector<size_t>& widths, size_t first, size_t span) {
  size_t w = 0;
  for (size_t c = first; c < first + span; ++c) w += widths[c];
  return w + (span - 1) * (2 * kPadding + 1);
}

size_t cell_width(const LaidCell& cell) {
  size_t w = 0;
  for (auto line : cell.lines) w = std::max(w, text::display_width(line));
  return w;
}

std::vector<size_t> column_widths(const std::vector<LaidRow>& rows, size_t columns) {
  std::vector<size_t> widths(columns, 0);
  for (const auto& row : rows) {
    for (const auto& cell : row.cells) {
      if (cell.span == 1) widths[cell.column] = std::max(widths[cell.column], cell_width(cell));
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
    const size_t need = cell_width(*cell);
    const size_t have = covered_width(widths, cell->column, cell->span);
    if (need <= have) continue;
    const size_t extra = need - have;
    for (size_t i = 0; i < cell->span; ++i) {
      widths[cell->column + i] += extra / cell->span + (i < extra % cell->span ? 1 : 0);
    }
  }
  return widths;
}

void append_line(std::string& out, const std::vector<size_t>& widths, char fill,
                 const LaidRow* above, const LaidRow* below) {
  out.push_back('+');
  for (size_t c = 0; c < widths.size(); ++c) {
    out.append(widths[c] + 2 * kPadding, fill);
    if (c + 1 < widths.size()) {
      const bool meets = (above != nullptr && above->boundary[c]) || (below != nullptr && below->boundary[c]);
      out.push_back(meets ? '+' : fill);
    }
  }
  out.append("+\n");
}

void append_row(std::string& out, const std::vector<size_t>& widths, const LaidRow& row) {
  for (size_t i = 0; i < row.height; ++i) {
    out.push_back('|');
    // A line starts and ends with a bar, even where there is no cell between.
    if (row.cells.empty()) out.push_back('|');
    for (const auto& cell : row.cells) {
      const size_t width = covered_width(widths, cell.column, cell.span);
      std::string_view line = i < cell.lines.size() ? cell.lines[i] : std::string_view{};
      out.append(kPadding, ' ');
      out.append(line);
      out.append(width - std::min(width, text::display_width(line)), ' ');
      out.append(kPadding, ' ');
      out.push_back('|');
    }
    out.push_back('\n');
  }
}

}  // namespace

void TextTable::set_title(TableRow title) {
  title_ = std::move(title);
  has_title_ = true;
}

void TextTable::add_row(TableRow row) { rows_.push_back(std::move(row)); }

std::string TextTable::render() const {
  size_t columns = has_title_ ? span_count(title_) : 0;
  for (const auto& row : rows_) columns = std::max(columns, span_count(row));

  // The title, when there is one, is laid out first.
  std::vector<LaidRow> laid;
  laid.reserve(rows_.size() + 1);
  if (has_title_) laid.push_back(lay_out(title_, columns));
  for (const auto& row : rows_) laid.push_back(lay_out(row, columns));
  const std::vector<size_t> widths = column_widths(laid, columns);

  std::string out;
  append_line(out, widths, '-', nullptr, laid.empty() ? nullptr : &laid.front());
  for (size_t r = 0; r < laid.size(); ++r) {
    append_row(out, widths, laid[r]);
    const bool last = r + 1 == laid.size();
    if (has_title_ && r == 0) {
      append_line(out, widths, '=', &laid[r], last ? nullptr : &laid[r + 1]);
    } else if (!last) {
      append_line(out, widths, '-', &laid[r], &laid[r + 1]);
    }
  }
  append_line(out, widths, '-', laid.empty() ? nullptr : &laid.back(), nullptr);
  return out;
}

void TextTable::print(std::FILE* out) const {
  const std::string text = render();
  // A failed or short write to a terminal is deliberately not reported.
  (void)std::fwrite(text.data(), 1, text.size(), out);
  (void)std::fflush(out);
}

}  // namespace velmora
