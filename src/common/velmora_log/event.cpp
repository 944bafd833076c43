/*
 * Renders a text in the quoted form of velmora::text::quoted and appends it to an fmt buffer.
 */
#include "common/velmora_log/event.h"

#include "common/util/text.h"

namespace velmora_log {

void append_quoted_form(fmt::memory_buffer& out, std::string_view text) {
  const std::string quoted = velmora::text::quoted(text);
  out.append(quoted.data(), quoted.data() + quoted.size());
}

}  // namespace velmora_log
