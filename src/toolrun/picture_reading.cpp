#include "toolrun/picture_reading.h"

#include <sys/stat.h>

#include <algorithm>

#include "toolrun/pinned_files.h"

namespace vlmr {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kOwnPicturePrefix = ".vlmr-picture-";
// The tool says little; its words are kept only for a failure's text.
constexpr std::size_t kReadingOutputBytes = 64 * 1024;

// A tool that ends well has written its picture; one that wrote none read
// nothing.
bool picture_written(const OwnPicture& picture) {
  struct stat written {};
  return ::stat(picture.path().c_str(), &written) == 0 && S_ISREG(written.st_mode) &&
         written.st_size > 0;
}

// Only the tool's own failure tells of the picture; a limit, the memory
// watch or a cancel keeps its own text, which names the picture too.
std::string reading_failure(const std::string& run_error, std::string_view refusal) {
  return is_tool_refusal(run_error) ? std::string(refusal) : run_error;
}

}  // namespace

Result<std::shared_ptr<const OwnPicture>> OwnPicture::create(std::string_view extension,
                                                             const fs::path& parent) {
  InputPins::PrivateFolder in{parent, nullptr};
  if (in.path.empty()) {
    if (const auto& inputs = current_tool_inputs()) {
      auto private_folder = inputs->private_folder();
      if (!private_folder) return std::move(private_folder).take_error();
      in = std::move(*private_folder);
    }
  }
  auto folder = create_private_stage_dir(in.path, kOwnPicturePrefix);
  if (!folder) return std::move(folder).take_error();
  fs::path path = folder->path() / (folder->path().filename().native() + std::string(extension));
  return std::shared_ptr<const OwnPicture>(
      new OwnPicture(std::move(in.keep), std::move(*folder), std::move(path)));
}

Result<std::shared_ptr<const OwnPicture>> read_picture(
    const PictureReading& reading, const fs::path& input, const CancelFlag& cancel,
    const ToolTask& task, std::string_view refusal, const fs::path& parent) {
  auto picture = OwnPicture::create(reading.extension, parent);
  if (!picture) return std::move(picture).take_error();
  auto args = reading.args(input, (*picture)->path());
  if (!args) return std::move(args).take_error();
  auto run = run_tool_with_limits(reading.program, *args, cancel, kPictureReadingTime,
                                  kReadingOutputBytes, task);
  if (!run) return fail(reading_failure(run.error(), refusal));
  if (!picture_written(**picture)) return fail(std::string(refusal));
  return picture;
}

std::vector<Result<std::shared_ptr<const OwnPicture>>> read_pictures(
    std::span<const PictureToRead> pictures, const CancelFlag& cancel, const ToolTask& task,
    const fs::path& parent) {
  using Read = Result<std::shared_ptr<const OwnPicture>>;
  std::vector<Read> results;
  results.reserve(pictures.size());
  const auto alone = [&](const PictureToRead& one) {
    return read_picture(*one.reading, one.input, cancel, task, one.refusal, parent);
  };
  const bool chains =
      pictures.size() > 1 && std::all_of(pictures.begin(), pictures.end(), [&](const auto& one) {
        return one.reading->chain_end && one.reading->program == pictures.front().reading->program;
      });
  if (!chains) {
    for (const PictureToRead& one : pictures) results.push_back(alone(one));
    return results;
  }
  // Each picture's arguments after the one's before; a picture whose
  // arguments cannot be made keeps that failure and is left out of the run.
  std::vector<std::string> args;
  std::vector<std::size_t> in_run;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const PictureReading& reading = *pictures[i].reading;
    auto picture = OwnPicture::create(reading.extension, parent);
    if (!picture) {
      results.emplace_back(std::move(picture).take_error());
      continue;
    }
    auto own = reading.args(pictures[i].input, (*picture)->path());
    if (!own) {
      results.emplace_back(std::move(own).take_error());
      continue;
    }
    args.insert(args.end(), own->begin(), own->end());
    args.insert(args.end(), reading.chain_end->begin(), reading.chain_end->end());
    results.emplace_back(std::move(*picture));
    in_run.push_back(i);
  }
  if (in_run.empty()) return results;
  // The limit of one reading, for each picture of the run.
  const auto limit = kPictureReadingTime * static_cast<int>(in_run.size());
  auto run = run_tool_with_limits(pictures.front().reading->program, args, cancel, limit,
                                  kReadingOutputBytes, task);
  if (!run && is_tool_refusal(run.error())) {
    // Which picture the tool refused is told by reading each alone.
    for (const std::size_t i : in_run) results[i] = alone(pictures[i]);
    return results;
  }
  for (const std::size_t i : in_run) {
    if (!run)
      results[i] = fail(run.error());
    else if (!picture_written(**results[i]))
      results[i] = fail(pictures[i].refusal);
  }
  return results;
}

}  // namespace vlmr
