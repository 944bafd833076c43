#include "tools/zarn_direct_load/csv_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/error/error_into.h"

namespace velmora::zarn_direct_load {

CsvWriter::CsvWriter(int fd, CsvDialect dialect) : fd_(fd), dialect_(dialect), buf_(new char[kBufferSize]) {
  special_[dialect.delimiter] = true;
  special_[dialect.quote] = true;
  special_['\r'] = true;
  special_['\n'] = true;
  // The reader drops an escape byte inside quotes and keeps the byte after
  // it, so a literal one there is written twice to read back as itself.
  // Outside quotes it is an ordinary byte and stays single.
  escape_in_quotes_ = dialect.escape == dialect.quote ? -1 : int{dialect.escape};
}

CsvWriter::CsvWriter(CsvWriter&& other) noexcept { *this = std::move(other); }

CsvWriter& CsvWriter::operator=(CsvWriter&& other) noexcept {
  if (this == &other) return *this;
  if (fd_ >= 0) {
    // Same as the destructor: the outcome of the last flush is not examined.
    (void)flush();
    ::close(fd_);
  }
  fd_ = std::exchange(other.fd_, -1);
  dialect_ = other.dialect_;
  std::memcpy(special_, other.special_, sizeof special_);
  escape_in_quotes_ = other.escape_in_quotes_;
  buf_ = std::move(other.buf_);
  used_ = std::exchange(other.used_, 0);
  large_ = std::move(other.large_);
  have_count_ = other.have_count_;
  field_count_ = other.field_count_;
  return *this;
}

CsvWriter::~CsvWriter() {
  if (fd_ < 0) return;
  // Callers that need the outcome flush before; here it is deliberately
  // dropped, as is that of close.
  (void)flush();
  ::close(fd_);
}

Result<CsvWriter> CsvWriter::create(const std::filesystem::path& path, CsvDialect dialect) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(ErrorCode::IoError(os_error_text(errno)));
  return CsvWriter(fd, dialect);
}

Status CsvWriter::write_all(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(from_io_error(errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return ok_status();
}

Status CsvWriter::flush() {
  size_t done = 0;
  Status result;
  while (done < used_) {
    const ssize_t n = ::write(fd_, buf_.get() + done, used_ - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Err(from_io_error(errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Keep what was not written, so that a later flush can retry it.
  std::memmove(buf_.get(), buf_.get() + done, used_ - done);
  used_ -= done;
  return result;
}

bool CsvWriter::must_quote(std::string_view field, size_t field_count) const {
  // A lone empty field written bare would be an empty line, which the reader
  // skips: it is written as two quote bytes instead.
  return (field_count == 1 && field.empty()) || needs_quotes(field);
}

bool CsvWriter::needs_quotes(std::string_view field) const {
  for (const char c : field) {
    if (special_[static_cast<uint8_t>(c)]) return true;
  }
  return false;
}

template <class Field>
void CsvWriter::encode(std::span<const Field> fields, char* dst) const {
  const char quote = static_cast<char>(dialect_.quote);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) *dst++ = static_cast<char>(dialect_.delimiter);
    const std::string_view f = fields[i];
    if (!must_quote(f, fields.size())) {
      std::memcpy(dst, f.data(), f.size());
      dst += f.size();
      continue;
    }
    *dst++ = quote;
    for (const char c : f) {
      if (c == quote) {
        *dst++ = quote;
      } else if (static_cast<uint8_t>(c) == escape_in_quotes_) {
        *dst++ = c;
      }
      *dst++ = c;
    }
    *dst++ = quote;
  }
  *dst = '\n';
}

template <class Field>
Status CsvWriter::write_fields(std::span<const Field> fields) {
  if (have_count_ && fields.size() != field_count_) {
    return Err(ErrorCode::StringParseError(fmt::format(
        "CSV error: found record with {} fields, but the previous record has {} fields", fields.size(), field_count_)));
  }
  // Size first, so that the record is written into the buffer in one piece.
  size_t size = fields.empty() ? 1 : fields.size();  // delimiters and the LF
  const char quote = static_cast<char>(dialect_.quote);
  for (const auto& field : fields) {
    const std::string_view f = field;
    size += f.size();
    if (must_quote(f, fields.size())) {
      size += 2;
      for (const char c : f) size += (c == quote || static_cast<uint8_t>(c) == escape_in_quotes_) ? 1 : 0;
    }
  }
  if (size > kBufferSize - used_) VELMORA_RETURN_IF_ERROR(flush());
  if (size <= kBufferSize) {
    encode(fields, buf_.get() + used_);
    used_ += size;
  } else {
    large_.resize(size);
    encode(fields, large_.data());
    VELMORA_RETURN_IF_ERROR(write_all(large_.data(), large_.size()));
  }
  have_count_ = true;
  field_count_ = fields.size();
  return ok_status();
}

Status CsvWriter::write_record(std::span<const std::string_view> fields) { return write_fields(fields); }

Status CsvWriter::write_record(std::span<const std::string> fields) { return write_fields(fields); }

}  // namespace velmora::zarn_direct_load
