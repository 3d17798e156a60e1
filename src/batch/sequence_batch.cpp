/*
 * Turns a list of frame files into one batch of video jobs: the sequences are worked out first,
 * then the general batch runner gets one input per sequence.
 */
#include "batch/sequence_batch.h"

#include <string>

#include "batch/queue.h"
#include "convert/codec.h"
#include "convert/pipeline_inputs.h"

namespace vlmr {
namespace fs = std::filesystem;

Result<BatchCompletion> convert_sequences_to_videos(
    const MediaTools& tools, const std::vector<fs::path>& inputs, const fs::path& out_dir,
    double frame_rate, const EncodeSettings& settings, std::uint32_t workers, std::uint32_t retries,
    const CancelFlag& cancel, const ProgressSender& progress) {
  auto sequences = collect_convert_inputs(inputs);
  if (!sequences) return std::move(sequences).take_error();
  std::vector<fs::path> first_frames;
  first_frames.reserve(sequences->size());
  // A sequence enters the batch as its first file, which is also where the job's output stem comes
  // from; front() relies on each collected sequence holding at least one file.
  for (const ImageSequence& sequence : *sequences) first_frames.push_back(sequence.files.front());
  return run_batch_to_completion(
      first_frames, out_dir, std::string(codec_extension(settings.codec)), workers, retries, cancel,
      progress, SequenceToVideoContext{tools, frame_rate, settings});
}

}  // namespace vlmr
