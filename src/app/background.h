#pragma once
// The window's background image: loading and fitting a picked file, the
// four messages of the feature, and the saved setting.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop_state.h"
#include "app/image.h"
#include "app/message.h"
#include "app/task.h"
#include "foundation/result.h"

namespace vlmr {

inline constexpr std::uint64_t kBackgroundFileLimit = 67108864;
inline constexpr std::uint32_t kBackgroundSideLimit = 8192;
inline constexpr std::uint64_t kBackgroundDecodeLimit = 268435456;
inline constexpr std::uint32_t kBackgroundBoxWidth = 2560;
inline constexpr std::uint32_t kBackgroundBoxHeight = 1600;

// The size a picture of `width` × `height` is scaled to so that it touches
// the 2560 × 1600 box from inside (small pictures are enlarged too).
std::pair<std::uint32_t, std::uint32_t> background_fit_size(std::uint32_t width,
                                                            std::uint32_t height);

// Reads, checks and decodes an image file (JPEG, PNG, GIF's first frame or
// BMP, recognised by its first bytes) and fits it into the box as RGBA.
// Blocking; the failure is the text shown on the Settings page.
Result<ImageHandle> load_background_image(const std::filesystem::path& path);

std::string background_image_io_error(std::string_view system_text);
std::string background_image_decode_error(std::string_view decoder_text);

// Stores the path (or none) in the settings and saves the state file; on a
// failed save the setting keeps its old value.
Status persist_background_image(DesktopState& state, std::optional<std::string> path);

// The load task's body: loads and answers with BackgroundImageLoaded; an
// exception becomes the answer's failure.
Message run_background_load(const std::filesystem::path& path, std::uint64_t request);

// ChooseBackgroundImage, BackgroundImagePicked, BackgroundImageLoaded and
// ResetBackgroundImage.
Task update_background(DesktopState& state, const Message& message);

// A BackgroundImageLoaded that the busy gate refused still ends its load,
// so the chooser does not stay disabled after the job.
void background_load_refused(DesktopState& state, const Message& message);

// Start-up: the saved image, loaded with the same loader.
void load_saved_background(DesktopState& state);

}  // namespace vlmr
