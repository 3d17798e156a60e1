#include "toolrun/picture_reading.h"

#include <sys/stat.h>

namespace vlmr {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kOwnPicturePrefix = ".vlmr-picture-";
// The tool says little; its words are kept only for a failure's text.
constexpr std::size_t kReadingOutputBytes = 64 * 1024;
}  // namespace

Result<std::shared_ptr<const OwnPicture>> OwnPicture::create(std::string_view extension) {
  auto folder = create_private_stage_dir({}, kOwnPicturePrefix);
  if (!folder) return std::move(folder).take_error();
  fs::path path = folder->path() / (folder->path().filename().native() + std::string(extension));
  return std::shared_ptr<const OwnPicture>(new OwnPicture(std::move(*folder), std::move(path)));
}

Result<std::shared_ptr<const OwnPicture>> read_picture(const PictureReading& reading,
                                                       const fs::path& input,
                                                       const CancelFlag& cancel,
                                                       const ToolTask& task,
                                                       std::string_view refusal) {
  auto picture = OwnPicture::create(reading.extension);
  if (!picture) return std::move(picture).take_error();
  auto args = reading.args(input, (*picture)->path());
  if (!args) return std::move(args).take_error();
  auto run = run_tool_with_limits(reading.program, *args, cancel, kPictureReadingTime,
                                  kReadingOutputBytes, task);
  // Only the tool's own failure tells of the picture; a limit, the memory
  // watch or a cancel keeps its own text, which names the picture too.
  if (!run) return fail(is_tool_refusal(run.error()) ? std::string(refusal) : run.error());
  // A tool that ends well has written its picture; one that wrote none
  // read nothing.
  struct stat written {};
  if (::stat((*picture)->path().c_str(), &written) != 0 || !S_ISREG(written.st_mode) ||
      written.st_size == 0)
    return fail(std::string(refusal));
  return picture;
}

}  // namespace vlmr
