#pragma once
// Stand-ins for engine records and controllers that the desktop state holds
// but whose engine code is not in this tree yet. Each is idle and empty;
// none pretends that work ran. Replace each with the engine's type when it
// arrives, keeping the field names of DesktopState.

#include <filesystem>
#include <optional>
#include <string>

namespace vlmr {


}  // namespace vlmr
