#pragma once

// How a run's log tells that a picture it read did not decode. A decoder
// that meets data it cannot decode may say so and still give a frame
// (OpenEXR fills the block with black), which no exit status or -xerror
// tells; a decoder also remarks on what it leaves out of a picture it
// decodes well (the channels of a render's passes). ffmpeg tells the two
// apart by the level it logs each line at, which a run that reads a picture
// is told to mark. The runners judge every run by it, so no caller can
// leave it out.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlmr {

// `name` is one of ffmpeg's decoders of the picture formats the program
// reads (an APNG's own among them).
bool is_image_decoder(std::string_view name);

// The picture inputs of an ffmpeg or ffprobe command line: each value of
// "-i" that names a picture (has_image_name), a still or the frame pattern
// of a sequence, as written.
std::vector<std::string> image_inputs(const std::vector<std::string>& args);

// `args`, an ffmpeg or ffprobe command line, with its log level ("-v",
// "-loglevel") told to mark every line with the level it was logged at
// ("[exr @ 0x…] [warning] …", "[error] …"); the level itself and the
// tool's other flags stay. Every ffmpeg start of the program names a level;
// a command line without one (no tool of ours) is left as it is, its lines
// unmarked.
std::vector<std::string> with_level_marks(std::vector<std::string> args);

// `line` without its level mark, exactly as the tool writes it unmarked.
std::string without_level_mark(std::string_view line);
// The same for each line of `log`.
std::string without_level_marks(std::string_view log);

// The picture decoder whose line `line` (of a marked log) says a picture it
// decoded is lost: a line of ffmpeg's error level or above, or one of the
// few lines of lower levels known to mean so (kLostPictureLines in the
// source, each with its reason). A decoder's remark on what it leaves out
// ("Unsupported channel diffuse.B.", "Multiple channels with index 2.") is
// none, and so are the few error-level lines known to leave the picture
// whole (kWholePictureLines beside them: a JPEG's application segment or
// EXIF block it cannot parse). A line without a mark is taken as an error:
// a log that does not tell its levels cannot tell a remark either.
std::optional<std::string_view> lost_picture_decoder(std::string_view line);
// The same for `message`, a line as ffmpeg writes it without a mark
// ("[exr @ 0x…] …"), that a tool reports at `level`, ffmpeg's number for it
// (16 an error, 24 a warning), as ffprobe's per-frame log gives it.
std::optional<std::string> lost_picture_decoder_at(std::string_view message, int level);

// The lines of `log` (a run's log at error level, marked or not) that may
// say a picture was lost: every non-empty line but those known to leave
// the picture whole, one a line.
std::string without_whole_picture_lines(std::string_view log);

// The failure of a run of `args` that exited well although a line of its
// `log` (one or more lines of a marked log) says a picture was lost:
// unreadable_image_text naming the picture inputs read by that decoder (all
// of them where several are, or every picture input where none is known to
// be). Nothing where no picture of the user's could have said it: a decoder
// that a video input of the same run may use is that video's (whose damaged
// frames follow the rules for video), and the program's own working files
// (a GIF's palette) are never named. `input_codecs` (one for each input,
// in order, empty where unknown; none at all for a run whose maker knows
// none) tells the codec a video holds: a video known to hold another codec
// (an H.264 clip) never said a picture decoder's line, a video of unknown
// codec may have said any.
std::optional<std::string> image_decode_failure(const std::vector<std::string>& args,
                                                std::string_view log,
                                                const std::vector<std::string>& input_codecs = {});
// The picture inputs image_decode_failure names, as the arguments give
// them, in their order; none where it names none.
std::vector<std::filesystem::path> lost_picture_inputs(
    const std::vector<std::string>& args, std::string_view log,
    const std::vector<std::string>& input_codecs = {});

// "이미지를 읽을 수 없습니다: {path}": a still whose picture does not decode.
std::string unreadable_image_text(const std::filesystem::path& input);
// The same naming several inputs, ", " between them.
std::string unreadable_images_text(const std::vector<std::filesystem::path>& inputs);

}  // namespace vlmr
