/*
 * Chooses the tick rate from the desktop state and turns reduced window events into messages.
 * app_is_running gathers the flags and busy checks of background work; app_subscription tests it
 * first and then picks the fastest period that applies. map_runtime_event answers drops and focus
 * changes at once, then takes key presses through named keys, the typed or physical letter, and
 * the modifiers, in that order. Nothing here changes state.
 */
#include "app/subscription.h"

#include "foundation/text.h"

namespace vlmr {

using namespace std::chrono_literals;

bool app_is_running(const DesktopState& s) {
  const bool hover_pending = s.hover_preview.path.has_value() && !s.hover_preview.done;
  return s.playing || s.job_running || s.page.probe_running || s.feedback_sending ||
         reference_preview_busy(*s.page.reference_preview) || any_workspace_busy(s) ||
         dense_preview_busy(*s.page.dense_preview) || s.frame_preview_running ||
         s.range_frames_running || s.library_thumbs_pending > 0 || hover_pending ||
         source_cache_needs_tick(*s.source_range_cache) || s.input_thumbs_pending > 0 ||
         s.tool_running || s.update_running || s.startup_ack_pending || s.install_intent_pending;
}

Subscription app_subscription(const DesktopState& s) {
  if (!app_is_running(s)) return {};
  if (s.playing) return {16ms};
  if (!s.hover_preview.path || s.hover_preview.done) return {80ms};
  return {40ms};
}

std::optional<Message> map_runtime_event(const RuntimeEvent& e) {
  using Kind = RuntimeEvent::Kind;
  using Named = RuntimeEvent::NamedKey;
  switch (e.kind) {
    case Kind::FileDropped:
      return Message(MessageKind::FileDropped, OptionalPath{e.path});
    case Kind::WindowFocused:
      return message_flag(MessageKind::WindowFocusChanged, true);
    case Kind::WindowUnfocused:
      return message_flag(MessageKind::WindowFocusChanged, false);
    case Kind::Other:
      return std::nullopt;
    case Kind::KeyPressed:
      break;
  }
  // Only key presses reach this test, so drops and focus changes count even when captured. A Space
  // that a widget used gives no message and so does not toggle playback.
  if (e.captured) return std::nullopt;
  switch (e.named) {
    case Named::Tab:
      return message_flag(MessageKind::FocusNext, e.shift);
    case Named::Space:
      return Message(MessageKind::TogglePlayback);
    case Named::Left:
      return message_number(MessageKind::NudgePlayhead, -1);
    case Named::Right:
      return message_number(MessageKind::NudgePlayhead, 1);
    case Named::Other:
      return std::nullopt;
    case Named::None:
      break;
  }
  // The typed character when it is one Latin-range character, else the
  // physical key, so a non-Latin layout still reaches the shortcuts.
  char letter = e.physical;
  // Text of more than one character keeps the physical key, as does one from U+0370 up: "ㅐ" typed
  // on the O key still acts as 'o'.
  if (!e.text.empty() && is_valid_utf8(e.text)) {
    std::size_t pos = 0;
    const char32_t c = next_code_point(e.text, pos);
    // Non-ASCII characters below U+0370 are taken too; they match nothing.
    if (pos == e.text.size() && c < 0x370) letter = c < 0x80 ? static_cast<char>(c) : '\0';
  }
  // Folds capitals, so Shift or Caps Lock leaves the shortcuts working.
  if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
  if (e.ctrl) {
    if (letter == 'o') return Message(MessageKind::OpenMediaDialog);
    return std::nullopt;
  }
  if (e.alt) return std::nullopt;
  if (letter == 'i') return Message(MessageKind::SetInAtPlayhead);
  if (letter == 'o') return Message(MessageKind::SetOutAtPlayhead);
  return std::nullopt;
}

}  // namespace vlmr
