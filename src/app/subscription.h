#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app/desktop_state.h"
#include "app/message.h"

namespace vlmr {

// What the shell listens to after an update: the event listener always,
// and the tick timer only while work runs.
struct Subscription {
  std::optional<std::chrono::milliseconds> tick_period;
  bool operator==(const Subscription&) const = default;
};

// True while anything runs that the tick must poll.
bool app_is_running(const DesktopState& state);

// 16 ms while playing; 40 ms while a hovered Library item's preview is not
// done; 80 ms for all other work; no timer when idle.
Subscription app_subscription(const DesktopState& state);

// A window event as the toolkit reports it, reduced to what the mapping
// reads.
struct RuntimeEvent {
  enum class Kind : std::uint8_t { FileDropped, WindowFocused, WindowUnfocused, KeyPressed, Other };
  enum class NamedKey : std::uint8_t { None, Tab, Space, Left, Right, Other };

  Kind kind = Kind::Other;
  bool captured = false;            // a widget used the event
  std::filesystem::path path;       // the dropped file
  NamedKey named = NamedKey::None;  // None for a character key
  std::string text;                 // the typed character(s), without control characters
  char physical = 0;                // the letter or digit of the physical key (US layout), or 0
  bool shift = false, ctrl = false, alt = false, logo = false;
};

// The message an event gives, or none when it is ignored.
std::optional<Message> map_runtime_event(const RuntimeEvent& event);

}  // namespace vlmr
