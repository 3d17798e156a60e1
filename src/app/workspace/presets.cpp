/*
 * Stores a preset under its trimmed name by dropping the old entry of that name, appending the new
 * one and saving the store, with the former list put back if saving fails.
 */
#include "app/workspace/presets.h"

#include "foundation/text.h"

namespace vlmr {

Status save_preset(StateStore& store, std::string_view name, nlohmann::json options) {
  const std::string trimmed(trim_unicode_whitespace(name));
  if (trimmed.empty()) return fail("프리셋 이름을 입력해주세요.");
  std::vector<Preset> kept = store.state.presets;
  std::erase_if(store.state.presets, [&](const Preset& p) { return p.name == trimmed; });
  store.state.presets.push_back(Preset{trimmed, std::move(options)});
  if (auto saved = save_state_file(store); !saved) {
    store.state.presets = std::move(kept);
    return saved;
  }
  return {};
}

}  // namespace vlmr
