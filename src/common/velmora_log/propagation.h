#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_log::otel {

// The identity of a span as it crosses a process boundary.
struct SpanContext {
  std::array<uint8_t, 16> trace_id{};
  std::array<uint8_t, 8> span_id{};
  uint8_t trace_flags = 0;  // bit 0: sampled
  std::string trace_state;  // the tracestate header, carried through unchanged
  bool is_remote = false;

  // False for an all-zero trace or span id.
  bool is_valid() const;
};

// Text headers of a request, read or written by a propagator.
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  virtual std::optional<std::string_view> get(std::string_view key) const = 0;
  virtual void set(std::string_view key, std::string_view value) = 0;
};

// Writes a span context into request headers and reads it back.
// Implementations are immutable and thread-safe.
class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual void inject(const SpanContext& context, TextMapCarrier& carrier) const = 0;
  // Nothing when the headers carry no valid context.
  virtual std::optional<SpanContext> extract(const TextMapCarrier& carrier) const = 0;
  // The header names it reads and writes.
  virtual std::vector<std::string_view> fields() const = 0;
};

// W3C Trace Context: the header "traceparent" as
// "00-<32 hex trace id>-<16 hex parent id>-<2 hex flags>" (lower-case hex),
// and "tracestate" passed through as text. Extraction accepts versions 00 to
// fe (exactly four parts for 00, more for later versions), rejects upper-case
// hex and all-zero ids, and keeps only the sampled flag.
class TraceContextPropagator final : public TextMapPropagator {
 public:
  static constexpr std::string_view kTraceParent = "traceparent";
  static constexpr std::string_view kTraceState = "tracestate";

  void inject(const SpanContext& context, TextMapCarrier& carrier) const override;
  std::optional<SpanContext> extract(const TextMapCarrier& carrier) const override;
  std::vector<std::string_view> fields() const override;
};

// The process-wide propagator. Until one is set, a propagator that writes
// nothing and reads nothing. Thread-safe.
void set_text_map_propagator(std::shared_ptr<const TextMapPropagator> propagator);
std::shared_ptr<const TextMapPropagator> text_map_propagator();

}  // namespace velmora_log::otel
