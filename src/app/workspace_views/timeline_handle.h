#pragma once

#include <cstdint>

namespace vlmr {

// The movable parts of the editor timeline.
enum class TimelineHandle : std::uint8_t { Playhead, In, Out };

}  // namespace vlmr
