#pragma once

// How ffmpeg and ffprobe are told to read an input file as media and
// nothing else. A playlist or reference format (hls, dash, concat,
// ffconcat…) names further files or addresses, which a tool would open
// without any of the checks the input itself passed; such a format is never
// among the demuxers an input may use, whatever its name says.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlmr {

// ffmpeg's names of the demuxers an input file may be read with: every
// container, stream and image format the program converts or checks. Each
// reads the streams of the one file it is given and opens no other.
inline constexpr std::string_view kMediaDemuxers =
    // Containers. mov also stands for mp4, m4v and 3gp, matroska for webm;
    // mpeg is the program stream of .mpg and .vob, mpegts the transport
    // stream; flv, ogg (Theora, Vorbis, Opus) and asf hold interleaved
    // packets of one file; mov's external data references stay off.
    "mov,matroska,avi,mxf,mpegts,mpeg,asf,flv,ogg,"
    // Bare streams: a codec's own bitstream with no container around it
    // (mpegvideo: an MPEG-1/2 elementary stream in a .mpg or .m2v; h264 and
    // hevc: Annex B streams; dv: fixed-size DIF frames; yuv4mpegpipe: one
    // text header, then raw frames).
    "mpegvideo,h264,hevc,dv,yuv4mpegpipe,"
    // Animations: frames held in the file itself.
    "gif,apng,"
    // Audio, which a download may bring or a user may try: wav's RIFF
    // chunks, flac's frames and metadata blocks, mp3's frames.
    "wav,flac,mp3,"
    // Images: image2 reads numbered sequences and the images known by
    // extension alone, as TGA; the image pipes read single images by their
    // content.
    "image2,image2pipe,png_pipe,jpeg_pipe,exr_pipe,dpx_pipe,tiff_pipe,bmp_pipe,webp_pipe,gif_pipe";
// The protocols an input file may be read through.
inline constexpr std::string_view kMediaProtocols = "file,pipe";

// Appends the options that go right before the input file `input` and hold
// for it alone: ffprobe's come before the name it is given. A still image
// is read as the one file it names, never as a frame pattern.
void add_media_input_options(std::vector<std::string>& args, const std::filesystem::path& input);
// Appends those options, "-i" and `input`: one input file of an ffmpeg run,
// after whatever other options of that input `args` ends with.
void add_media_input(std::vector<std::string>& args, const std::filesystem::path& input);
// Appends the still image `input`, whose probe found the decoder `codec` for
// its content, as one input of an ffmpeg run, read and decoded once, and
// returns the filter that repeats its one picture until it has lasted at
// least `seconds`: it belongs in that input's filter chain, before anything
// that changes from frame to frame. A reader looping the file would read and
// decode it again for every frame, so a still's cost would grow with the
// output's length. Nothing in the form loops an input (loops_an_input in
// toolrun/stall_watch.h): what its tool computes is work. A file named as
// a picture is read by the image reader as the one picture it holds (by that
// decoder, whatever its name says), never by an image pipe, whose parser cuts
// a file into pictures by their markers and takes what a writer put after
// the picture (a phone's motion-photo video, a second picture) for more of
// them.
[[nodiscard]] std::string add_still_input(std::vector<std::string>& args,
                                          const std::filesystem::path& input,
                                          std::string_view codec, double seconds);
// Appends the picture file `input`, whose content is the decoder `codec`'s
// (a still its probe found so, a PNG the program wrote), as one input of an
// ffmpeg run: read by the image reader as the one picture it holds, by that
// decoder, whatever its name says (see add_still_input).
void add_picture_input(std::vector<std::string>& args, const std::filesystem::path& input,
                       std::string_view codec);
// The same for a frame pattern of an image sequence ("shot.%04d.exr", every
// literal "%" written "%%"), which the image reader expands into its frames;
// the run ends as failed at the first frame that does not decode.
void add_media_sequence_input(std::vector<std::string>& args, const std::filesystem::path& pattern);

// The demuxer a tool refused to use for an input ("hls"), when `tool_error`
// (the failure text of an ffmpeg or ffprobe run) says so.
std::optional<std::string> refused_input_format(std::string_view tool_error);

// "입력이 변환할 수 있는 미디어 형식이 아닙니다 ({format}): {path}": the
// refusal of an input read as `format`, naming `input`.
std::string refused_media_format_text(std::string_view format, const std::filesystem::path& input);

// That refusal when `tool_error` says a tool refused a format for `input`;
// else `tool_error` unchanged.
std::string media_input_error(std::string tool_error, const std::filesystem::path& input);

}  // namespace vlmr
