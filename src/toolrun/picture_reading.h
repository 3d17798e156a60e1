#pragma once

// A picture ffmpeg cannot read as it is (an OpenEXR frame whose compression
// or channels its decoder does not take) is read first by the image tool
// into a picture file of the program's own, which ffmpeg reads in its
// place: one run of the tool a picture, through the runner as every tool.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_publish.h"
#include "foundation/progress.h"
#include "foundation/result.h"
#include "toolrun/process.h"

namespace vlmr {

// A picture file the program wrote for its own tools, alone in a private
// folder of the system's temporary folder, both removed when the last
// holder lets go (and swept, as every staging folder, when a run died
// before). Its name is a staging name, so no decoder's line names it as a
// picture of the user's; it is never named to the user.
class OwnPicture {
 public:
  // The new folder and the name in it, `extension` (".exr") at its end;
  // the file itself is the tool's to write.
  static Result<std::shared_ptr<const OwnPicture>> create(std::string_view extension);
  const std::filesystem::path& path() const { return path_; }

 private:
  OwnPicture(StageDir folder, std::filesystem::path path)
      : folder_(std::move(folder)), path_(std::move(path)) {}
  StageDir folder_;
  std::filesystem::path path_;
};

// How the image tool reads a picture: `program` run with the arguments
// `args` gives for its input and its output.
struct PictureReading {
  std::filesystem::path program;
  std::function<Result<std::vector<std::string>>(const std::filesystem::path& input,
                                                 const std::filesystem::path& output)>
      args;
  // The extension of the picture it writes, which tells the tool its
  // format (the input's own name may have none).
  std::string extension = ".exr";
};

// Far past the reading of any real picture; a run that takes longer is
// ended as every run past its limit.
inline constexpr std::chrono::minutes kPictureReadingTime{10};

// The picture `input` (the name the tool is given: an input of this
// thread's operation reaches the tool through its pin) read by `reading`
// into a new OwnPicture. Where the tool refuses the picture the failure is
// `refusal` (the caller's text, naming the picture); where the run was
// stopped (a limit, the memory watch, a cancel) it is the runner's text.
Result<std::shared_ptr<const OwnPicture>> read_picture(const PictureReading& reading,
                                                       const std::filesystem::path& input,
                                                       const CancelFlag& cancel,
                                                       const ToolTask& task,
                                                       std::string_view refusal);

}  // namespace vlmr
