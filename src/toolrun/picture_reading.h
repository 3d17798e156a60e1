#pragma once

// A picture ffmpeg cannot read as it is (an OpenEXR frame whose compression
// or channels its decoder does not take) is read first by the image tool
// into a picture file of the program's own, which ffmpeg reads in its
// place: one run of the tool a picture, through the runner as every tool.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_publish.h"
#include "foundation/progress.h"
#include "foundation/result.h"
#include "toolrun/process.h"

namespace vlmr {

// A picture file the program wrote for its own tools, alone in a private
// folder, both removed when the last holder lets go. The folder is made
// where the operation keeps its private names (beside its pinned inputs,
// which a server sweeps when it starts), else in the system's temporary
// folder; a staging folder either way, swept when a run died before. Its
// name is a staging name, so no decoder's line names it as a picture of
// the user's; it is never named to the user.
class OwnPicture {
 public:
  // The new folder and the name in it, `extension` (".exr") at its end;
  // the file itself is the tool's to write. The folder is made in `parent`
  // when one is given (a private folder of the operation), else where this
  // thread's operation keeps its private names, else in the system's
  // temporary folder.
  static Result<std::shared_ptr<const OwnPicture>> create(std::string_view extension,
                                                          const std::filesystem::path& parent = {});
  const std::filesystem::path& path() const { return path_; }

 private:
  OwnPicture(std::shared_ptr<const void> keep, StageDir folder, std::filesystem::path path)
      : keep_(std::move(keep)), folder_(std::move(folder)), path_(std::move(path)) {}
  // What holds the folder `folder_` is made in; it goes after it.
  std::shared_ptr<const void> keep_;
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
  // Where the program reads several pictures in one run, each picture's
  // arguments following the one's before: what ends one picture's reading,
  // leaving nothing of it to the next (oiiotool's "--pop"). Nothing where
  // each picture needs a run of its own.
  std::optional<std::vector<std::string>> chain_end;
};

// Far past the reading of any real picture; a run that takes longer is
// ended as every run past its limit.
inline constexpr std::chrono::minutes kPictureReadingTime{10};

// The picture `input` (the name the tool is given: an input of this
// thread's operation reaches the tool through its pin) read by `reading`
// into a new OwnPicture. Where the tool refuses the picture the failure is
// `refusal` (the caller's text, naming the picture); where the run was
// stopped (a limit, the memory watch, a cancel) it is the runner's text.
Result<std::shared_ptr<const OwnPicture>> read_picture(
    const PictureReading& reading, const std::filesystem::path& input, const CancelFlag& cancel,
    const ToolTask& task, std::string_view refusal, const std::filesystem::path& parent = {});

// One picture of read_pictures: read by `reading` from `input` (a name
// that leads to it), refused with `refusal`.
struct PictureToRead {
  const PictureReading* reading = nullptr;
  std::filesystem::path input;
  std::string refusal;
};

// Each picture read as read_picture reads it (its folder made in `parent`,
// as OwnPicture::create makes it), one result for each, in order, in as
// few runs of the tool as keep each picture's own outcome: pictures whose
// readings chain (PictureReading::chain_end, one program) are read in one
// run; where that run fails by the tool's own refusal, each of them is read
// again alone, so that a refusal is the failing picture's own and every
// other picture is read. A run stopped (a limit, the memory watch, a
// cancel) is every picture's failure, with the runner's text.
std::vector<Result<std::shared_ptr<const OwnPicture>>> read_pictures(
    std::span<const PictureToRead> pictures, const CancelFlag& cancel, const ToolTask& task,
    const std::filesystem::path& parent = {});

}  // namespace vlmr
