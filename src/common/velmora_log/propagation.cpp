/*
 * Writes and reads the W3C traceparent and tracestate headers, and holds the process-wide
 * propagator, which starts as one that does nothing. inject writes only a valid context and only
 * its sampled bit. extract trims and splits the header on dashes, then checks the version, the
 * part count, the hex ids, the flags and that neither id is all zero before it reads tracestate.
 * The slot is read and replaced under one mutex. text_map_propagator returns a shared_ptr copy, so
 * a caller keeps a propagator alive after another replaces it.
 */
#include "common/velmora_log/propagation.h"

#include <mutex>

namespace velmora_log::otel {
namespace {

class NoopPropagator final : public TextMapPropagator {
 public:
  void inject(const SpanContext&, TextMapCarrier&) const override {}
  std::optional<SpanContext> extract(const TextMapCarrier&) const override { return std::nullopt; }
  std::vector<std::string_view> fields() const override { return {}; }
};

std::mutex& propagator_mutex() {
  static auto* m = new std::mutex();  // never destroyed: usable while the process ends
  return *m;
}

std::shared_ptr<const TextMapPropagator>& propagator_slot() {
  static auto* p = new std::shared_ptr<const TextMapPropagator>(std::make_shared<NoopPropagator>());
  return *p;
}

// Only lower-case digits count, so a header written with 'A' to 'F' is rejected.
int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Lower-case hex of exactly out.size() bytes.
template <size_t N>
bool parse_hex(std::string_view text, std::array<uint8_t, N>& out) {
  // Exactly two digits per byte: a 16-byte trace id needs 32 characters, and a longer or shorter
  // part fails.
  if (text.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    const int hi = lower_hex_value(text[2 * i]);
    const int lo = lower_hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For example "3f" gives 3 << 4 | 15 = 63.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::optional<uint8_t> parse_hex_byte(std::string_view text) {
  std::array<uint8_t, 1> b{};
  if (!parse_hex(text, b)) return std::nullopt;
  return b[0];
}

void append_hex(std::string& out, const uint8_t* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    // High nibble first: the byte 63 becomes "3f".
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
  }
}

template <size_t N>
bool all_zero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a) {
    if (b != 0) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool SpanContext::is_valid() const { return !all_zero(trace_id) && !all_zero(span_id); }

void TraceContextPropagator::inject(const SpanContext& context, TextMapCarrier& carrier) const {
  if (!context.is_valid()) return;
  std::string header = "00-";
  append_hex(header, context.trace_id.data(), context.trace_id.size());
  header.push_back('-');
  append_hex(header, context.span_id.data(), context.span_id.size());
  header.push_back('-');
  // Only the sampled bit goes out: flags 0x03 are written as "01".
  const uint8_t flags = context.trace_flags & 0x01;
  append_hex(header, &flags, 1);
  carrier.set(kTraceParent, header);
  if (!context.trace_state.empty()) carrier.set(kTraceState, context.trace_state);
}

std::optional<SpanContext> TraceContextPropagator::extract(const TextMapCarrier& carrier) const {
  const auto header = carrier.get(kTraceParent);
  if (!header) return std::nullopt;
  std::string_view rest = trim(*header);
  std::vector<std::string_view> parts;
  // substr(0, npos) takes the rest, so the last part is pushed before the loop ends; "00-a-b-01"
  // gives four parts, and a trailing dash adds an empty part.
  while (true) {
    const size_t dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (parts.size() < 4) return std::nullopt;
  const auto version = parse_hex_byte(parts[0]);
  // Version ff is never valid.
  if (!version || *version == 0xFF) return std::nullopt;
  // Version 00 must have exactly four parts; later versions may add parts, which are ignored.
  if (*version == 0 && parts.size() != 4) return std::nullopt;

  SpanContext context;
  if (!parse_hex(parts[1], context.trace_id) || !parse_hex(parts[2], context.span_id)) return std::nullopt;
  const auto flags = parse_hex_byte(parts[3]);
  if (!flags) return std::nullopt;
  context.trace_flags = *flags & 0x01;
  context.is_remote = true;
  // Ids that parse but are all zero are refused here, after parsing.
  if (!context.is_valid()) return std::nullopt;
  // tracestate is read only once traceparent has passed every check.
  if (const auto state = carrier.get(kTraceState)) context.trace_state = std::string(trim(*state));
  return context;
}

std::vector<std::string_view> TraceContextPropagator::fields() const { return {kTraceParent, kTraceState}; }

void set_text_map_propagator(std::shared_ptr<const TextMapPropagator> propagator) {
  std::lock_guard<std::mutex> lock(propagator_mutex());
  propagator_slot() = std::move(propagator);
}

std::shared_ptr<const TextMapPropagator> text_map_propagator() {
  std::lock_guard<std::mutex> lock(propagator_mutex());
  return propagator_slot();
}

}  // namespace velmora_log::otel
