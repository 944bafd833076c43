#include "common/velmora_log/log.h"

namespace velmora_log {

void EventBuilder::emit() noexcept {
  // Few events carry many fields; the views live on the stack for the usual case.
  constexpr size_t kInline = 8;
  FieldView inline_views[kInline];
  std::vector<FieldView> heap_views;
  FieldView* views = inline_views;
  if (fields_.size() > kInline) {
    heap_views.resize(fields_.size());
    views = heap_views.data();
  }
  const std::string_view text(buf_.data(), buf_.size());
  for (size_t i = 0; i < fields_.size(); ++i) {
    views[i] = {fields_[i].name, text.substr(fields_[i].begin, fields_[i].end - fields_[i].begin)};
  }
  Event event;
  event.level = level_;
  event.target = target_;
  event.file = file_;
  event.line = line_;
  event.message = text.substr(0, message_size_);
  event.fields = std::span<const FieldView>(views, fields_.size());
  detail::dispatch(event);
}

}  // namespace velmora_log
