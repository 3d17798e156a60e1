#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "app/workspace/state_file.h"

namespace vlmr {

// Stores the options under the name (trimmed of white space), replacing a
// preset of the same name, and saves; on a failed save the old list stays.
// "프리셋 이름을 입력해주세요." for a name that is only white space.
Status save_preset(StateStore& store, std::string_view name, nlohmann::json options);

}  // namespace vlmr
