/*
 * Routes log events to destinations, each made of a filter, a formatter and a sink. A Dispatcher
 * is filled with add and then handed to install_dispatcher, after which every thread reads it
 * through an atomic pointer. The detail functions look up that pointer for each event and pass
 * along the calling thread's open spans, which push_span and pop_span keep on a thread-local
 * stack.
 */
#include "common/velmora_log/dispatcher.h"

#include <algorithm>
#include <cstdio>

namespace velmora_log {
namespace {

std::atomic<const Dispatcher*> g_dispatcher{nullptr};

std::vector<const SpanData*>& span_stack() {
  thread_local std::vector<const SpanData*> stack;
  return stack;
}

}  // namespace

void ConsoleSink::write_line(std::string& line) {
  // Nothing to tell when standard output is gone; the line is lost.
  (void)std::fwrite(line.data(), 1, line.size(), stdout);
  (void)std::fflush(stdout);
}

bool ConsoleSink::flush(std::chrono::steady_clock::time_point /*deadline*/) {
  return std::fflush(stdout) == 0;
}

void Dispatcher::add(Destination destination) {
  // Tracks the most verbose level any destination accepts, so enabled can reject most events with
  // one comparison before asking each filter.
  max_level_ = std::max(max_level_, destination.filter.max_level());
  destinations_.push_back(std::move(destination));
}

bool Dispatcher::enabled(Level level, std::string_view target) const {
  if (as_filter(level) > max_level_) return false;
  for (const Destination& d : destinations_) {
    if (d.filter.enabled(level, target)) return true;
  }
  return false;
}

void Dispatcher::dispatch(const Event& event, std::span<const SpanData* const> scope) const {
  for (const Destination& d : destinations_) {
    if (!d.filter.enabled(event.level, event.target)) continue;
    std::string line;
    line.reserve(128 + event.message.size());
    d.formatter.format_event(FmtContext{scope, &d.filter}, line, event);
    d.sink->write_line(line);
  }
}

bool Dispatcher::flush(std::chrono::steady_clock::time_point deadline) const {
  bool all = true;
  // The sink is flushed before the &&, so one failing sink does not keep later ones from flushing.
  for (const Destination& d : destinations_) all = d.sink->flush(deadline) && all;
  return all;
}

bool install_dispatcher(std::unique_ptr<Dispatcher> dispatcher) {
  const Dispatcher* expected = nullptr;
  // Only the first install wins. A later call returns false, and its dispatcher is destroyed with
  // the unique_ptr.
  if (!g_dispatcher.compare_exchange_strong(expected, dispatcher.get(), std::memory_order_acq_rel)) {
    return false;
  }
  const LevelFilter max_level = dispatcher->max_level();
  // Owned by the process from now on: threads may log until the very end.
  (void)dispatcher.release();
  detail::g_max_level.store(max_level, std::memory_order_release);
  return true;
}

const Dispatcher* installed_dispatcher() { return g_dispatcher.load(std::memory_order_acquire); }

namespace detail {

bool enabled_slow(Level level, std::string_view target) {
  const Dispatcher* d = installed_dispatcher();
  return d != nullptr && d->enabled(level, target);
}

void dispatch(const Event& event) {
  const Dispatcher* d = installed_dispatcher();
  if (d != nullptr) d->dispatch(event, current_scope());
}

void push_span(const SpanData* span) { span_stack().push_back(span); }

void pop_span(const SpanData* span) {
  auto& stack = span_stack();
  // Guards normally end in reverse order; tolerate one that outlives a later one.
  auto it = std::find(stack.rbegin(), stack.rend(), span);
  // next(it).base() turns the reverse iterator into a forward one at the same element. A span that
  // is not on the stack is ignored.
  if (it != stack.rend()) stack.erase(std::next(it).base());
}

std::span<const SpanData* const> current_scope() {
  const auto& stack = span_stack();
  // The view points into this thread's own stack and is valid only until the thread's next push or
  // pop.
  return {stack.data(), stack.size()};
}

}  // namespace detail
}  // namespace velmora_log
