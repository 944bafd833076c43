/*
 * Tests the trace context propagator against an in-memory carrier. extract parses traceparent and
 * tracestate into a SpanContext, inject writes them back, and malformed headers yield no context.
 * MapCarrier keeps headers in a std::map, so two carriers compare equal by content.
 */
#include "common/velmora_log/propagation.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace velmora_log::otel {
namespace {

class MapCarrier final : public TextMapCarrier {
 public:
  std::optional<std::string_view> get(std::string_view key) const override {
    // The key is copied into a std::string because the map's find takes that key type.
    auto it = map.find(std::string(key));
    if (it == map.end()) return std::nullopt;
    // The returned view points into the map's value and stays valid only while that entry is
    // unchanged.
    return it->second;
  }
  void set(std::string_view key, std::string_view value) override { map[std::string(key)] = value; }
  std::map<std::string, std::string> map;
};

constexpr const char* kTraceParent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

TEST(TraceContextTest, ExtractAndInjectRoundTrip) {
  TraceContextPropagator p;
  MapCarrier in;
  in.set("traceparent", kTraceParent);
  in.set("tracestate", "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7");
  auto ctx = p.extract(in);
  ASSERT_TRUE(ctx.has_value());
  // A context obtained by extraction is marked remote.
  EXPECT_TRUE(ctx->is_remote);
  EXPECT_EQ(ctx->trace_id[0], 0x4b);
  EXPECT_EQ(ctx->span_id[7], 0xb7);
  EXPECT_EQ(ctx->trace_flags, 1);

  MapCarrier out;
  p.inject(*ctx, out);
  // Injecting the extracted context reproduces both headers exactly as they were received.
  EXPECT_EQ(out.map, in.map);

  // No tracestate to pass on: none is written.
  ctx->trace_state.clear();
  MapCarrier bare;
  p.inject(*ctx, bare);
  // With an empty trace state only traceparent is written.
  EXPECT_EQ(bare.map.size(), 1u);
  EXPECT_EQ(bare.map["traceparent"], kTraceParent);

  // An invalid context is not injected.
  MapCarrier none;
  // A default SpanContext is treated as invalid, so inject writes nothing at all.
  p.inject(SpanContext{}, none);
  EXPECT_TRUE(none.map.empty());
}

TEST(TraceContextTest, ExtractRejectsMalformedHeaders) {
  // Each header is paired with whether extraction must succeed, so one loop checks every case.
  const struct {
    const char* header;
    bool valid;
  } cases[] = {
      {kTraceParent, true},
      {"  00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01 ", true},
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-09-extra", true},  // later version, more parts
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", false},  // version 00 has four parts
      {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},       // forbidden version
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", false},       // upper-case hex
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},       // zero trace id
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false},       // zero parent id
      {"00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01", false},        // short trace id
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-1", false},        // short flags
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7", false},          // three parts
      {"", false},
  };
  TraceContextPropagator p;
  for (const auto& c : cases) {
    // SCOPED_TRACE labels any failure with the header that caused it.
    SCOPED_TRACE(c.header);
    MapCarrier in;
    in.set("traceparent", c.header);
    EXPECT_EQ(p.extract(in).has_value(), c.valid);
  }
  // Flags other than sampled are not kept.
  MapCarrier in;
  in.set("traceparent", "01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-09-extra");
  // Flags 09 keep only the sampled bit: 0x09 & 0x01 gives 1.
  EXPECT_EQ(p.extract(in)->trace_flags, 1);
  // A carrier without traceparent gives no context.
  EXPECT_FALSE(p.extract(MapCarrier{}).has_value());
}

}  // namespace
}  // namespace velmora_log::otel
