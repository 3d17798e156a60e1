#pragma once

// How a run's log tells that a picture it read did not decode. The runners
// judge every run by it, so no caller can leave it out.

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

// `line`, one line of a tool's log, is the complaint of a picture format's
// decoder ("[exr @ 0x…] decode_block() failed."). A decoder that meets data
// it cannot decode may say so and still give a frame (OpenEXR fills the
// block with black), which no exit status or -xerror tells: in a run that
// reads a picture, any such line at warning level or above means the
// picture it made is not the file's. (Not the JPEG decoder's "EOI missing,
// emulating", which it says of whole progressive pictures too: a JPEG
// without its end is refused by its end check first.)
bool is_image_decoder_line(std::string_view line);

// The failure of a run of `args` that exited well although a line of its
// `log` (one or more lines) is an image decoder's complaint while it read a
// picture input: unreadable_image_text naming that input (the first, where
// several are read); nothing for any other log or run. Both runners judge
// every run by it, so no caller can leave it out.
std::optional<std::string> image_decode_failure(const std::vector<std::string>& args,
                                                std::string_view log);

// "이미지를 읽을 수 없습니다: {path}": a still whose picture does not decode.
std::string unreadable_image_text(const std::filesystem::path& input);

}  // namespace vlmr
