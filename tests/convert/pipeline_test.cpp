#include "convert/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

#include "convert/pipeline_inputs.h"
#include "mediain/media_input.h"
#include "picture_extras.h"
#include "test_support.h"
#include "toolrun/pinned_files.h"
#include "toolrun/process.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::TempDir;
using testing::test_media;

// Fixed paths, so these runs do not depend on the search path; the shell commands further down
// that generate clips do look ffmpeg up there.
const MediaTools kReal{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
const fs::path kLoggingFfmpeg = fs::path(VLMR_TEST_FAKES) / "logging-ffmpeg";

// Reads a media file of the test set with the real ffprobe, for tests that need a source that
// exists on disk. The default CancelFlag is one nobody sets.
MediaProbe probe(const std::string& name) {
  auto p = probe_media(kReal, test_media(name), CancelFlag{});
  EXPECT_TRUE(p.ok()) << p.error();
  return *p;
}

// An 8-bit 4:2:0 H.264 clip.
MediaProbe fake_source(double duration, std::uint32_t height = 1080) {
  // The path is only a name: no test here runs a tool on this source. The width is left at its
  // default, so a test whose result depends on the picture size sets it itself.
  MediaProbe p;
  p.path = "/media/clip.mov";
  p.codec_name = "h264";
  p.pixel_format = "yuv420p";
  p.duration = duration;
  p.height = height;
  return p;
}

TEST(ValidateEncodeRequest, FirstFailingCheckDecides) {
  TempDir dir;
  testing::write_file(dir / "taken.gif", "x");
  // A link to a target that does not exist. An existence check that follows links does not find
  // it, and the case that uses this name expects the request to be accepted.
  fs::create_symlink(dir / "missing", dir / "dangling.mp4");
  // In order, the texts say: the range must satisfy 0 ≤ start < end ≤ clip length; CRF must be 0
  // to 51; the width must be even, from 2 to 16384; the resolution, FPS or ProRes settings are
  // wrong; the output exists already; the format's extension is .mp4; the output folder does not
  // exist. They are compared whole, so a change of wording has to be made here too.
  const std::string span = "구간은 0 ≤ 시작 < 끝 ≤ 영상 길이여야 합니다.";
  const std::string crf = "CRF는 0~51이어야 합니다.";
  const std::string width = "출력 너비는 2~16384 사이의 짝수여야 합니다.";
  const std::string shared = "출력 해상도·FPS·ProRes 설정이 올바르지 않습니다.";
  const std::string exists = "출력 파일이 이미 있습니다. 다른 이름을 선택해주세요.";
  const std::string ext = "선택한 형식의 확장자는 .mp4 입니다.";
  const std::string folder = "출력 폴더가 존재하지 않습니다.";
  // The limit in the text, 35651584 pixels, is 8192×4352. The size in brackets is the one that
  // would be encoded, after scaling and rounding to even sides, not the source's own: a source of
  // 8191×4353 is reported as 8192×4354.
  const auto too_large = [](std::string size) {
    return "인코딩할 그림이 H.264·H.265의 최대 크기(35651584화소)보다 큽니다 (" + size +
           "): /media/clip.mov";
  };
  // Static so that the case lambdas without a capture can call it. 16384×8192 is 134217728 pixels,
  // well over the limit although the width alone is allowed.
  static const auto giant = [](EncodeRequest& r) {
    r.source.width = 16384;
    r.source.height = 8192;
  };
  // Comparisons such as start < 0 and start >= end are both false for a NaN, so a check written as
  // a list of bad conditions would let it through. The case makes sure it is refused like any
  // other bad start.
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::function<void(EncodeRequest&)> change;
    std::string expected;  // empty: valid
  };
  // The values sit on both sides of each limit: an end of 10.001 on a 10 s clip passes and 10.0011
  // fails, CRF 51 passes and 52 fails, 240 fps passes and 240.5 fails. The GIF rate and the ProRes
  // profile are checked even when the codec is H.264 and would not use them.
  const std::vector<Case> cases = {
      {"valid", [](EncodeRequest&) {}, ""},
      {"end at duration + 0.001", [](EncodeRequest& r) { r.end = 10.001; }, ""},
      {"end beyond", [](EncodeRequest& r) { r.end = 10.0011; }, span},
      {"start equals end", [](EncodeRequest& r) { r.start = r.end = 3; }, span},
      {"negative start", [](EncodeRequest& r) { r.start = -0.1; }, span},
      {"start not a number", [&](EncodeRequest& r) { r.start = nan; }, span},
      {"end infinite", [](EncodeRequest& r) { r.end = INFINITY; }, span},
      {"crf 51", [](EncodeRequest& r) { r.crf = 51; }, ""},
      {"crf 52", [](EncodeRequest& r) { r.crf = 52; }, crf},
      {"width 2", [](EncodeRequest& r) { r.width = 2; }, ""},
      {"width 16384", [](EncodeRequest& r) { r.width = 16384; }, ""},
      {"width 0", [](EncodeRequest& r) { r.width = 0; }, width},
      {"width 1", [](EncodeRequest& r) { r.width = 1; }, width},
      {"width 3", [](EncodeRequest& r) { r.width = 3; }, width},
      {"width 16385", [](EncodeRequest& r) { r.width = 16385; }, width},
      {"width 16386", [](EncodeRequest& r) { r.width = 16386; }, width},
      {"height 3", [](EncodeRequest& r) { r.height = 3; }, shared},
      {"fps 0", [](EncodeRequest& r) { r.fps = 0; }, shared},
      {"fps 240", [](EncodeRequest& r) { r.fps = 240; }, ""},
      {"fps 240.5", [](EncodeRequest& r) { r.fps = 240.5; }, shared},
      {"gif fps 0 on H.264", [](EncodeRequest& r) { r.gif_fps = 0; }, shared},
      {"gif fps 61", [](EncodeRequest& r) { r.gif_fps = 61; }, shared},
      {"prores profile 6", [](EncodeRequest& r) { r.prores_profile = 6; }, shared},
      {"upper-case extension", [&](EncodeRequest& r) { r.output = dir / "clip.MP4"; }, ext},
      {"no extension", [&](EncodeRequest& r) { r.output = dir / "clip"; }, ext},
      {"leading dot only", [&](EncodeRequest& r) { r.output = dir / ".mp4"; }, ext},
      {"exists before extension", [&](EncodeRequest& r) { r.output = dir / "taken.gif"; }, exists},
      {"dangling link is not there", [&](EncodeRequest& r) { r.output = dir / "dangling.mp4"; },
       ""},
      {"bare file name", [](EncodeRequest& r) { r.output = "clip.mp4"; }, folder},
      {"missing folder", [&](EncodeRequest& r) { r.output = dir / "no" / "clip.mp4"; }, folder},
      // The largest picture H.264 and H.265 define, whatever the source.
      {"16384x8192 source", [](EncodeRequest& r) { giant(r); }, too_large("16384×8192")},
      {"16384x8192 source to H.265",
       [](EncodeRequest& r) {
         giant(r);
         r.codec = Codec::Hevc;
       },
       too_large("16384×8192")},
      {"16384x8192 source to ProRes",
       [&](EncodeRequest& r) {
         giant(r);
         r.codec = Codec::ProRes;
         // The name changes with the codec so that the extension fits and the picture size is what
         // the case tests. The same size that H.264 and H.265 refuse is accepted for ProRes.
         r.output = dir / "out.mov";
       },
       ""},
      {"16384x8192 source at width 8192",
       [](EncodeRequest& r) {
         giant(r);
         // The limit applies to the scaled picture: 16384×8192 brought to a width of 8192 is
         // 8192×4096, or 33554432 pixels, which is under 35651584.
         r.width = 8192;
       },
       ""},
      // A source of an odd side kept at its size is made even by the
      // encode; only a width asked for must be even.
      {"odd source",
       [](EncodeRequest& r) {
         // Rounded up to even sides this is 776×678, so nothing is refused. The next case asks for
         // a width of 3 on an odd source and does fail, because an explicit width is held to the
         // even rule.
         r.source.width = 775;
         r.source.height = 677;
       },
       ""},
      {"odd source, odd width asked",
       [](EncodeRequest& r) {
         r.source.width = 775;
         r.width = 3;
       },
       width},
      {"8192x4352 asked", [](EncodeRequest& r) { r.width = 8192, r.height = 4352; }, ""},
      {"8191x4351 source", [](EncodeRequest& r) { r.source.width = 8191, r.source.height = 4351; },
       ""},
      {"8191x4353 source", [](EncodeRequest& r) { r.source.width = 8191, r.source.height = 4353; },
       too_large("8192×4354")},
      {"8192x4354 asked", [](EncodeRequest& r) { r.width = 8192, r.height = 4354; },
       too_large("8192×4354")},
      {"height 8192 of a 2:1 source",
       [](EncodeRequest& r) {
         // With only a height asked for, the width follows the source's shape: 8192 × 2000 / 1000
         // = 16384. The check has to work out that missing side before it can compare the area.
         r.source.width = 2000;
         r.source.height = 1000;
         r.height = 8192;
       },
       too_large("16384×8192")},
  };
  // A fresh request for every case, 0 to 5 s of a 10 s clip, so that no change carries over into
  // the next.
  for (const Case& c : cases) {
    EncodeRequest r = make_encode_request(fake_source(10), dir / "out.mp4", {}, 0, 5);
    c.change(r);
    auto result = validate_encode_request(r);
    if (c.expected.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error();
    } else {
      // Asserted rather than expected, since the next line reads error(), which has a meaning only
      // on a failed result.
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), c.expected) << c.name;
    }
  }
}

// Runs the encode job with the argument-logging ffmpeg and returns the
// vector it was started with, the temporary output replaced by "OUT".
std::vector<std::string> logged_args(const EncodeRequest& request) {
  // Declared before the two variables below, so it is destroyed after them: the environment is put
  // back before the folder that it points into goes away.
  TempDir log_dir;
  ScopedEnv log("VLMR_FAKE_ARGS_LOG", (log_dir / "args").string());
  ScopedEnv pass("VLMR_FAKE_PASS", std::nullopt);
  auto ignored = run_encode_job({kLoggingFfmpeg, kReal.ffprobe}, request, CancelFlag{}, {},
                                encode_stage_label(request.codec));
  std::vector<std::string> args;
  // The log holds one argument per line, so an argument is compared as a unit even when it has
  // spaces or commas in it, as the filter chains do.
  std::istringstream lines(testing::read_file(log_dir / "args"));
  // The job writes to a hidden name with six random characters, such as .vlmr-encode-Ab3dE9.mp4,
  // which no expected vector could contain. The whole line has to match, so an argument that
  // merely mentions such a name is kept as it is.
  const std::regex temp(R"(.*/\.vlmr-encode-[A-Za-z0-9]{6}\.(mp4|mov|gif))");
  for (std::string line; std::getline(lines, line);)
    args.push_back(std::regex_match(line, temp) ? "OUT" : line);
  return args;
}

// Joins the parts of an expected vector, so that what the cases share, such as the prefix and the
// x264 options, is written once and what differs stands out.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The options every run starts with: -progress pipe:1 sends progress to standard output in a form
// a program can read, -nostats turns off the usual status line, and -nostdin keeps ffmpeg from
// reading the caller's input.
const std::vector<std::string> kPrefix = {"-hide_banner", "-nostdin", "-v",      "warning",
                                          "-progress",    "pipe:1",   "-nostats"};
// As ffmpeg receives it for a run that reads a picture: its log's lines
// marked with their level.
const std::vector<std::string> kMarkedPrefix = {
    "-hide_banner", "-nostdin", "-v", "+level+warning", "-progress", "pipe:1", "-nostats"};
// The burn-in filters name this file, so it is part of the expected text; another default font
// would change every drawtext expectation below.
const std::string kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const std::string kDemuxers(kMediaDemuxers);

// Runs the whole job for each case, so the vector compared is the one a process was started with
// and not merely what the builder returned. Video, still, SDR and HDR sources are covered across
// the codecs.
TEST(EncodeArgs, EachCodecAndInputKindAsFfmpegReceivesThem) {
  TempDir dir;
  // The options of a large machine, wherever the test runs.
  testing::ScopedMemoryRoom room(std::uint64_t{64} << 30);
  // Real files, because the job works with actual inputs and because the still must be recognised
  // as one: its cases expect another reader, another prefix and a repeated picture.
  const MediaProbe video = probe("clip_av.mp4");
  const MediaProbe still = probe("still.png");
  const std::string in = video.path.string(), png = still.path.string();
  MediaProbe plain = video;  // a source without colour texts
  plain.color_space = plain.color_primaries = plain.color_transfer = std::nullopt;
  // smpte2084 is the PQ curve of HDR video. The GIF of this source is expected without the
  // colorspace step that the plain source gets, so the pair of cases shows that the transfer curve
  // decides it.
  MediaProbe hdr = plain;
  hdr.color_transfer = "smpte2084";

  // drawtext splits its options at colons, so those inside the timecode are escaped with a
  // backslash, doubled here by the C++ string. The rate of 25 is the fps from the request's
  // settings, and w-tw-24 keeps the text 24 pixels from the right edge whatever its width.
  const std::string timecode =
      "drawtext=fontfile='" + kFont +
      "':timecode='00\\:00\\:00\\:00':rate=25:x=w-tw-24:y=h-th-24:fontcolor=white:fontsize=24:"
      "box=1:boxcolor=black@0.6";
  // n counts pictures from 0, so adding 1001 labels the first one 1001. The frame number sits at
  // the left edge and the timecode at the right, which lets both be shown at once.
  const std::string frame_number = "drawtext=fontfile='" + kFont +
                                   "':text='%{eif\\:n+1001\\:d}':x=24:y=h-th-24:fontcolor=white:"
                                   "fontsize=24:box=1:boxcolor=black@0.6";
  // The pictures start at zero, from the range's start on their clock.
  const auto from_zero = [](const char* start) {
    // Moves the first picture to time 0 if it lies less than 0.1 s after the range's start, and
    // otherwise subtracts the start alone, so that a real gap stays. With a start of 0.5, a first
    // picture at 0.54 moves to 0, while one at 0.9 moves to 0.4. The single quotes keep the commas
    // of the expression from ending the filter.
    return std::string("setpts='PTS-if(lt(STARTPTS*TB-") + start + ",0.1),STARTPTS," + start +
           "/TB)'";
  };
  // Used for a span from 1.0 s as well: an input seek makes the clock begin at 0, so there is no
  // start left to subtract.
  const std::string at_zero = from_zero("0.000000");
  // The pictures are needed twice, once to gather the colours and once to apply them, hence the
  // split. The applying branch waits until palettegen has seen the last picture, which is why a
  // GIF made in one run holds its pictures in memory.
  const std::string palette_full =
      "split[a][b];[a]palettegen=stats_mode=full[p];[b][p]paletteuse=dither=sierra2_4a";
  // The input curve is the one part that varies: bt709 for a video without colour texts, srgb for
  // a still. The output is full-range sRGB in 4:4:4, so that the palette is chosen from colours at
  // full resolution.
  const auto color = [](const char* trc) {
    return std::string("colorspace=ispace=bt709:iprimaries=bt709:itrc=") + trc +
           ":space=bt709:primaries=bt709:trc=srgb:range=pc:format=yuv444p";
  };
  // A still is decoded once, its picture repeated to the range's end.
  const std::string repeat = "tpad=stop_mode=clone:stop_duration=1.000000";
  // The options expected with default settings, CRF 18 among them. +faststart moves the index to
  // the front of the file so that playback can begin before all of it is read.
  const std::vector<std::string> x264 = {"-c:v",     "libx264", "-preset",   "medium",
                                         "-pix_fmt", "yuv420p", "-crf",      "18",
                                         "-c:a",     "aac",     "-movflags", "+faststart"};

  struct Case {
    const char* name;
    EncodeRequest request;
    std::vector<std::string> expected;
  };
  // The last two arguments are the start and the end in seconds, not a start and a length; the
  // expected -t is their difference.
  auto request = [&](const MediaProbe& src, const char* file, EncodeSettings s, double a,
                     double b) { return make_encode_request(src, dir / file, s, a, b); };
  // Width and height together make a box: the picture is scaled to fit inside 160×120 and padded
  // to fill it. A width alone, as in the next settings, scales with a height of -2, which keeps
  // the shape and rounds to an even number.
  EncodeSettings h265_boxed{.width = 160,
                            .height = 120,
                            .fps = 25,
                            .first_frame = 1001,
                            .show_timecode = true,
                            .show_frame_number = true,
                            .codec = Codec::Hevc,
                            .crf = 23};
  EncodeSettings prores3{.width = 160, .prores_profile = 3, .codec = Codec::ProRes};
  // Profiles 0 to 3 of prores_ks are the 4:2:2 kinds, and 4 is the first 4444 one that can carry
  // alpha. Profile 0 therefore has to come out as 4, with the pixel format yuva444p10le.
  EncodeSettings alpha0{.prores_profile = 0, .codec = Codec::ProResAlpha};
  EncodeSettings gif_balanced{.codec = Codec::Gif};
  // Each field changes one part of the expected vector: the rate gives fps=10, no looping gives
  // -loop -1 where a looping GIF has 0, and the smooth quality gives stats_mode=diff.
  EncodeSettings gif_smooth{
      .gif_fps = 10, .gif_loop = false, .gif_quality = GifQuality::Smooth, .codec = Codec::Gif};
  EncodeSettings gif_small{.gif_quality = GifQuality::Small, .codec = Codec::Gif};

  // The place of an option matters as much as its value, since ffmpeg applies what stands before
  // -i to the input and what follows to the output. A video span from 1.0 s is sought with -ss
  // before -i, while one from 0.5 s is cut by trim and atrim after decoding. A still has its -ss
  // and -t after -i, because its one picture must first be repeated to the range's end. Stills are
  // also read by a named decoder on one thread, with x264's lookahead and B-frames off.
  const std::vector<Case> cases = {
      {"H.264 of a video span", request(video, "a.mp4", {}, 1.0, 2.0),
       concat({kPrefix,
               {"-ss", "1.000000", "-t", "1.000000", "-protocol_whitelist", "file,pipe",
                "-format_whitelist", kDemuxers, "-i", in, "-t", "1.000000", "-map", "0:v:0", "-map",
                "0:a?"},
               x264,
               {"-vf", at_zero, "-y", "OUT"}})},
      {"H.264 of 8K pictures with x264's frames bounded",
       request(video, "a.mp4", {.width = 7680, .height = 4320}, 1.0, 2.0),
       concat({kPrefix,
               {"-ss", "1.000000", "-t", "1.000000", "-protocol_whitelist", "file,pipe",
                "-format_whitelist", kDemuxers, "-i", in, "-t", "1.000000", "-map", "0:v:0", "-map",
                "0:a?"},
               x264,
               {"-threads", "4", "-x264-params", "rc-lookahead=5", "-vf",
                at_zero + ",scale=7680:4320:force_original_aspect_ratio=decrease,pad=7680:4320:(ow-"
                          "iw)/2:(oh-ih)/2",
                "-y", "OUT"}})},
      // Some inputs cannot seek this close to their start (an FLV with
      // B-frames): the span is cut from the decoded frames and sound, as
      // long from the first picture kept as a seek's cut.
      {"H.264 of a span near the start", request(video, "a.mp4", {}, 0.5, 1.5),
       concat({kPrefix,
               {"-protocol_whitelist", "file,pipe", "-format_whitelist", kDemuxers, "-i", in, "-t",
                "1.000000", "-map", "0:v:0", "-map", "0:a?", "-af",
                "atrim=start=0.500000,asetpts=PTS-0.500000/TB"},
               x264,
               {"-vf", "trim=start=0.500000:duration=1.000000," + from_zero("0.500000"), "-y",
                "OUT"}})},
      {"H.265 boxed with both burn-ins", request(video, "b.mp4", h265_boxed, 0, 1),
       concat({kPrefix,
               {"-t",
                "1.000000",
                "-protocol_whitelist",
                "file,pipe",
                "-format_whitelist",
                kDemuxers,
                "-i",
                in,
                "-t",
                "1.000000",
                "-map",
                "0:v:0",
                "-map",
                "0:a?",
                "-c:v",
                "libx265",
                "-preset",
                "medium",
                "-pix_fmt",
                "yuv420p",
                "-crf",
                "23",
                "-c:a",
                "aac",
                "-movflags",
                "+faststart",
                "-tag:v",
                "hvc1",
                "-vf",
                at_zero +
                    ",scale=160:120:force_original_aspect_ratio=decrease,pad=160:120:(ow-iw)/"
                    "2:(oh-ih)/"
                    "2," +
                    timecode + "," + frame_number,
                "-y",
                "OUT"}})},
      {"ProRes 3 with a width", request(video, "c.mov", prores3, 0, 2),
       concat({kPrefix,
               {"-t",
                "2.000000",
                "-protocol_whitelist",
                "file,pipe",
                "-format_whitelist",
                kDemuxers,
                "-i",
                in,
                "-t",
                "2.000000",
                "-map",
                "0:v:0",
                "-map",
                "0:a?",
                "-c:v",
                "prores_ks",
                "-profile:v",
                "3",
                "-pix_fmt",
                "yuv422p10le",
                "-c:a",
                "pcm_s16le",
                "-vf",
                at_zero + ",scale=160:-2:flags=lanczos",
                "-y",
                "OUT"}})},
      {"ProRes 4444 raises profile 0 to 4", request(video, "d.mov", alpha0, 0, 2),
       concat({kPrefix,
               {"-t",
                "2.000000",
                "-protocol_whitelist",
                "file,pipe",
                "-format_whitelist",
                kDemuxers,
                "-i",
                in,
                "-t",
                "2.000000",
                "-map",
                "0:v:0",
                "-map",
                "0:a?",
                "-c:v",
                "prores_ks",
                "-profile:v",
                "4",
                "-pix_fmt",
                "yuva444p10le",
                "-c:a",
                "pcm_s16le",
                "-vf",
                at_zero,
                "-y",
                "OUT"}})},
      {"GIF balanced of a plain video", request(plain, "e.gif", gif_balanced, 0, 1),
       concat({kPrefix,
               {"-t", "1.000000", "-protocol_whitelist", "file,pipe", "-format_whitelist",
                kDemuxers, "-i", in, "-t", "1.000000", "-map", "0:v:0", "-loop", "0", "-vf",
                at_zero + ",fps=15," + color("bt709") + "," + palette_full, "-y", "OUT"}})},
      {"GIF smooth of HDR once", request(hdr, "f.gif", gif_smooth, 0, 1),
       concat({kPrefix,
               {"-t", "1.000000", "-protocol_whitelist", "file,pipe", "-format_whitelist",
                kDemuxers, "-i", in, "-t", "1.000000", "-map", "0:v:0", "-loop", "-1", "-vf",
                at_zero +
                    ",fps=10,split[a][b];[a]palettegen=stats_mode=diff[p];[b][p]paletteuse=dither="
                    "sierra2_4a",
                "-y", "OUT"}})},
      {"GIF small of a still", request(still, "g.gif", gif_small, 0, 1),
       concat({kMarkedPrefix,
               {"-threads",
                "1",
                "-protocol_whitelist",
                "file,pipe",
                "-format_whitelist",
                kDemuxers,
                "-f",
                "image2",
                "-pattern_type",
                "none",
                "-c:v",
                "png",
                "-i",
                png,
                "-ss",
                "0.000000",
                "-t",
                "1.000000",
                "-map",
                "0:v:0",
                "-loop",
                "0",
                "-vf",
                repeat + ",fps=15," + color("srgb") +
                    ",split[a][b];[a]palettegen=stats_mode=full[p];[b][p]paletteuse=dither="
                    "bayer:bayer_scale=3",
                "-y",
                "OUT"}})},
      {"H.264 of a still", request(still, "h.mp4", {}, 0, 1),
       concat({kMarkedPrefix,
               {"-threads",
                "1",
                "-protocol_whitelist",
                "file,pipe",
                "-format_whitelist",
                kDemuxers,
                "-f",
                "image2",
                "-pattern_type",
                "none",
                "-c:v",
                "png",
                "-i",
                png,
                "-ss",
                "0.000000",
                "-t",
                "1.000000",
                "-map",
                "0:v:0",
                "-map",
                "0:a?"},
               x264,
               {"-threads", "2", "-x264-params", "rc-lookahead=0:bframes=0:sync-lookahead=0", "-vf",
                repeat, "-y", "OUT"}})},
      // Sized once before it is repeated; what is drawn on it changes.
      {"H.264 of a still's later part, sized and numbered",
       request(still, "i.mp4", {.width = 160, .show_frame_number = true}, 0.5, 1),
       concat({kMarkedPrefix,
               {"-threads",
                "1",
                "-protocol_whitelist",
                "file,pipe",
                "-format_whitelist",
                kDemuxers,
                "-f",
                "image2",
                "-pattern_type",
                "none",
                "-c:v",
                "png",
                "-i",
                png,
                "-ss",
                "0.500000",
                "-t",
                "0.500000",
                "-map",
                "0:v:0",
                "-map",
                "0:a?"},
               x264,
               {"-threads", "2", "-x264-params", "rc-lookahead=0:bframes=0:sync-lookahead=0", "-vf",
                "scale=160:-2:flags=lanczos," + repeat + "," + frame_number, "-y", "OUT"}})},
  };
  // Count and order must match too, not just the presence of each option. A mismatch is reported
  // with the case's name and the loop goes on.
  for (const Case& c : cases)
    EXPECT_THAT(logged_args(c.request), ElementsAreArray(c.expected)) << c.name;
}

// H.264 and H.265 need an even picture: a still, sequence or video of an
// odd side kept at its own size gets one black column or row more, every
// pixel of its own kept; a size asked for, and every other codec, keep
// theirs.
TEST(EncodeArgs, AnOddSourceKeptAtItsSizeIsPaddedToEvenFor420Codecs) {
  // The chosen options can depend on the memory there is, so the room is fixed here as well,
  // though only the filters are looked at.
  testing::ScopedMemoryRoom room(std::uint64_t{64} << 30);
  // Rounds each side up to even: 775 gives ceil(387.5)×2 = 776, and 678 stays as it is. No
  // position is given, so the picture stays at the top left and the added column or row falls at
  // the right or the bottom.
  const std::string pad = "pad=ceil(iw/2)*2:ceil(ih/2)*2";
  struct Case {
    std::string name;
    std::uint32_t width, height;
    EncodeSettings settings;
    bool padded;
  };
  // The first three differ only in which side is odd, apart from the codec of the second. In the
  // fourth, the source is as odd as in the first but the scale step sets the size, and in the last
  // the codec is not a 4:2:0 one, so both go unpadded.
  const std::vector<Case> cases = {
      {"odd width", 775, 678, {}, true},
      {"odd height", 776, 677, {.codec = Codec::Hevc}, true},
      {"even", 776, 678, {}, false},
      {"width asked", 775, 678, {.width = 640}, false},
      {"ProRes", 775, 678, {.codec = Codec::ProRes}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaProbe source = fake_source(4, c.height);
    source.width = c.width;
    const std::string output = c.settings.codec == Codec::ProRes ? "/out/x.mov" : "/out/x.mp4";
    const auto request = make_encode_request(source, output, c.settings, 0, 2);
    // Built and not run: the source does not exist, and the filter text alone shows the decision.
    const auto args = build_encode_args(request, request.output, EncodeInputKind::file());
    const auto vf = std::find(args.begin(), args.end(), "-vf");
    // With no -vf in the vector the text is empty and counts as not padded. The check for the end
    // comes first, because vf + 1 may be read only if the option was found.
    const std::string filters = vf == args.end() ? "" : *(vf + 1);
    EXPECT_EQ(filters.find(pad) != std::string::npos, c.padded) << filters;
  }
}

// Builds the vector for numbered pictures without any files on disk. The form differs from a
// video's in that the rate and first number come before -i, -xerror makes a bad picture fail the
// run, and there is no setpts step.
TEST(EncodeArgs, SequenceForm) {
  // The options of a large machine, wherever the test runs.
  testing::ScopedMemoryRoom room(std::uint64_t{64} << 30);
  MediaProbe seq;
  // A printf-style pattern, not a file name: with a first frame of 1001, ffmpeg fills %04d to read
  // f.1001.png, f.1002.png and so on.
  seq.path = "/shots/a/f.%04d.png";
  seq.codec_name = "image sequence";
  seq.duration = 2;
  seq.fps = 23.976;
  seq.height = 480;
  EncodeSettings s{.fps = 23.976, .show_frame_number = true, .codec = Codec::Gif};
  auto request = make_encode_request(seq, "/out/x.gif", s, 0, 2);
  request.first_frame = 1001;
  // drawtext stands before fps=15, so the burned-in number counts the source's pictures at 23.976
  // fps. After it, the numbers would run with the GIF's own pictures and no longer name the frames
  // they show. The input curve is srgb, as for a still.
  const std::vector<std::string> expected =
      concat({kPrefix,
              {"-framerate",
               "23.976",
               "-start_number",
               "1001",
               "-t",
               "2.000000",
               "-xerror",
               "-protocol_whitelist",
               "file,pipe",
               "-format_whitelist",
               kDemuxers,
               "-i",
               "/shots/a/f.%04d.png",
               "-ss",
               "0.000000",
               "-t",
               "2.000000",
               "-map",
               "0:v:0",
               "-loop",
               "0",
               "-vf",
               "drawtext=fontfile='" + kFont +
                   "':text='%{eif\\:n+1001\\:d}':x=24:y=h-th-24:fontcolor=white:fontsize=24:box=1:"
                   "boxcolor=black@0.6,fps=15,colorspace=ispace=bt709:iprimaries=bt709:itrc=srgb:"
                   "space=bt709:primaries=bt709:trc=srgb:range=pc:format=yuv444p,split[a][b];[a]"
                   "palettegen=stats_mode=full[p];[b][p]paletteuse=dither=sierra2_4a",
               "-y",
               "/out/x.gif"}});
  EXPECT_THAT(
      build_encode_args(request, request.output, EncodeInputKind::image_sequence(23.976, 1001)),
      ElementsAreArray(expected));
}

// Takes the sequence through the whole path, from one frame's name to the process being started.
// It covers what the builder test above cannot: the pattern and range found on disk, the length
// worked out from the frame count, and the marked prefix.
TEST(EncodeArgs, SequenceRenderAsFfmpegReceivesIt) {
  TempDir dir;
  fs::create_directory(dir / "seq");
  // Writes f.1001.png to f.1003.png. The test source has no end of its own, so -frames:v 3 is what
  // stops it.
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -v error -nostdin -f lavfi -i "
                         "testsrc2=size=64x48:rate=24 -frames:v 3 -start_number 1001 '" +
                         (dir / "seq" / "f.%04d.png").string() + "'")
                            .c_str()),
            0);
  // One frame's name is enough; the rest of the sequence is found from it, which the pattern and
  // -start_number 1001 expected below confirm.
  auto sequence = resolve_sequence_input(dir / "seq" / "f.1001.png");
  ASSERT_TRUE(sequence.ok()) << sequence.error();
  TempDir log_dir;
  ScopedEnv log("VLMR_FAKE_ARGS_LOG", (log_dir / "args").string());
  ScopedEnv pass("VLMR_FAKE_PASS", std::nullopt);
  EncodeSettings settings{.width = 32, .show_timecode = true, .crf = 20};
  // Three frames at the 24 fps passed here last 3 / 24 = 0.125 s, the value expected for both -t
  // options. As in logged_args, the result is ignored and the logged vector is what counts.
  auto ignored = convert_sequence_to_mp4({kLoggingFfmpeg, kReal.ffprobe}, *sequence,
                                         dir / "seq.mp4", settings, 24.0, {}, {});
  std::vector<std::string> args;
  std::istringstream lines(testing::read_file(log_dir / "args"));
  // This path names its temporary file .vlmr-render-, not .vlmr-encode-, so the pattern of
  // logged_args would not match it.
  const std::regex temp(R"(.*/\.vlmr-render-[A-Za-z0-9]{6}\.mp4)");
  for (std::string line; std::getline(lines, line);)
    args.push_back(std::regex_match(line, temp) ? "OUT" : line);
  // The expected path has its links resolved, as the one passed to ffmpeg does. Without that, the
  // test would fail wherever the temporary folder is reached through a link.
  const std::string pattern = (fs::canonical(dir / "seq") / "f.%04d.png").string();
  const std::string timecode =
      "drawtext=fontfile='" + kFont +
      "':timecode='00\\:00\\:00\\:00':rate=24:x=w-tw-24:y=h-th-24:fontcolor=white:fontsize=24:"
      "box=1:boxcolor=black@0.6";
  const std::vector<std::string> expected = concat({kMarkedPrefix,
                                                    {"-framerate",
                                                     "24",
                                                     "-start_number",
                                                     "1001",
                                                     "-t",
                                                     "0.125000",
                                                     "-xerror",
                                                     "-protocol_whitelist",
                                                     "file,pipe",
                                                     "-format_whitelist",
                                                     kDemuxers,
                                                     "-i",
                                                     pattern,
                                                     "-ss",
                                                     "0.000000",
                                                     "-t",
                                                     "0.125000",
                                                     "-map",
                                                     "0:v:0",
                                                     "-map",
                                                     "0:a?",
                                                     "-c:v",
                                                     "libx264",
                                                     "-preset",
                                                     "medium",
                                                     "-pix_fmt",
                                                     "yuv420p",
                                                     "-crf",
                                                     "20",
                                                     "-c:a",
                                                     "aac",
                                                     "-movflags",
                                                     "+faststart",
                                                     "-vf",
                                                     "scale=32:-2:flags=lanczos," + timecode,
                                                     "-y",
                                                     "OUT"}});
  EXPECT_THAT(args, ElementsAreArray(expected));
}

// A GIF's one run holds every picture until its palette is made: past the
// bound it is made in two runs, a palette run and a run that applies it.
TEST(EncodePasses, OneRunUntilTheGifWouldHoldTooMuch) {
  // Ten minutes of 1280×720, which at a width of 480 gives pictures of 480×270.
  MediaProbe hd = fake_source(600, 720);
  hd.width = 1280;
  MediaProbe bare = hd;
  // Without seeking, a range cannot be reached directly. The estimate then runs from the range's
  // start to the end of the source, not to the end of the range.
  bare.seekable = false;
  MediaProbe full_hd = fake_source(600, 1080);
  full_hd.width = 1920;
  const EncodeSettings gif{.width = 480, .codec = Codec::Gif};  // the default GIF
  const EncodeSettings own_size{.codec = Codec::Gif};
  // 480×270 pictures of 4 bytes a pixel; the fps filter gives one more
  // than the span's ticks.
  constexpr std::uint64_t k480 = 480 * 270 * 4, k1080 = 1920 * 1080 * 4;
  // Each case gives the expected byte estimate and the number of runs, so a wrong choice can be
  // told apart from a wrong estimate.
  struct Case {
    const char* name;
    const MediaProbe& source;
    EncodeSettings settings;
    double start, end;
    std::uint64_t bytes;
    std::size_t runs;
    // What the tools may still take: the one run must fit it too.
    std::uint64_t room = std::uint64_t{64} << 30;
  };
  // At 15 fps, 10 s gives 150 + 1 pictures of 518400 bytes, 78278400 in all. The bound is pinned
  // from both sides: 31 pictures of 1080p, 257126400 bytes, still go in one run, and 601 of
  // 480×270, 311558400 bytes, take two. For the bare stream, its first 10 s count 9001 pictures
  // because everything up to 600 s is read, whereas its last 5 s count 76. The cases that set a
  // room show the same 10 s GIF going either way by memory alone, and that H.264 is not split even
  // with none.
  const Case cases[] = {
      {"H.264 holds no palette", hd, {}, 0, 600, 0, 1},
      {"10 s at 480 wide", hd, gif, 0, 10, 151 * k480, 1},
      {"30 s at 480 wide", hd, gif, 100, 130, 451 * k480, 1},
      {"40 s at 480 wide", hd, gif, 100, 140, 601 * k480, 2},
      {"10 min at 480 wide", hd, gif, 0, 600, 9001 * k480, 2},
      {"2 s at the source's 1080p", full_hd, own_size, 0, 2, 31 * k1080, 1},
      {"10 s at the source's 1080p", full_hd, own_size, 0, 10, 151 * k1080, 2},
      // Read to its end whatever the range: its end is cut after paletteuse.
      {"10 s of a bare stream's start", bare, gif, 0, 10, 9001 * k480, 2},
      {"its last 5 s", bare, gif, 595, 600, 76 * k480, 1},
      // 10 s at 480 wide and the rest of its run (its 720p decode, 64 MiB)
      // fit 256 MiB, not 128, on any machine.
      {"10 s at 480 wide in a large enough room", hd, gif, 0, 10, 151 * k480, 1, 256 << 20},
      {"10 s at 480 wide in a smaller room", hd, gif, 0, 10, 151 * k480, 2, 128 << 20},
      {"in no room at all", hd, gif, 0, 10, 151 * k480, 2, 0},
      {"H.264 in no room", hd, {}, 0, 600, 0, 1, 0},
  };
  for (const Case& c : cases) {
    const auto request =
        make_encode_request(c.source, c.settings.codec == Codec::Gif ? "/out/x.gif" : "/out/x.mp4",
                            c.settings, c.start, c.end);
    // The estimate takes no room as an argument: it depends on the request and the input kind, and
    // the room comes in when it is compared on the next line.
    EXPECT_EQ(gif_single_pass_bytes(request, EncodeInputKind::file()), c.bytes) << c.name;
    EXPECT_EQ(gif_in_two_passes(request, EncodeInputKind::file(), c.room), c.runs == 2) << c.name;
    const auto passes = build_encode_passes(request, "/out/OUT", EncodeInputKind::file(),
                                            "/out/palette.png", c.room);
    // Asserted, since passes[0] is read below.
    ASSERT_EQ(passes.size(), c.runs) << c.name;
    // A single pass must be exactly what build_encode_args gives for the same room, so that the
    // two ways of asking for one run cannot drift apart. The two-run vectors have a test of their
    // own.
    if (c.runs == 1) {
      EXPECT_EQ(passes[0].args,
                build_encode_args(request, "/out/OUT", EncodeInputKind::file(), c.room))
          << c.name;
    }
  }
}

// What an encode's run is bounded by covers what honest runs were measured
// holding on 15 cores (the peak of a memory group around each, with the
// program's own beside it), and a small picture's bound stays far below
// what a crafted stream's decode takes. Every pass of every codec carries
// its bound to its run.
TEST(EncodePasses, EachRunsBoundCoversWhatItsWorkHeld) {
  // k3GiB is 2816 MiB, which is 256 MiB less than its name says; the 2 GiB case below likewise
  // passes 1792 MiB.
  constexpr std::uint64_t MiB = std::uint64_t{1} << 20, k3GiB = 2816 * MiB;
  // Pixel counts, not bytes. What a pixel costs depends on the format and the codec that are given
  // along with them.
  constexpr std::uint64_t k1080p = 1920 * 1080, k4K = 3840 * 2160, kPage = 7680 * 5400;
  // The sources measured were 8-bit 4:2:0 H.264 clips.
  const auto from_h264 = [](std::uint64_t encoded, std::uint64_t decoded) {
    EncodePictures pictures{.encoded = encoded};
    add_decoded_source(pictures, decoded, "yuv420p", "h264");
    return pictures;
  };
  // And 4K ProRes clips, as their probes give them.
  const auto from_prores = [](std::string_view pixel_format) {
    EncodePictures pictures{.encoded = k4K};
    add_decoded_source(pictures, k4K, pixel_format, "prores");
    return pictures;
  };
  // bound is what the code computes for 15 cores and the given room, held is the measured peak. A
  // change that makes a bound tighter than its measurement would have an honest encode stopped,
  // and fails here.
  const struct {
    const char* name;
    std::uint64_t bound, held;
  } cases[] = {
      {"10 s 1080p to H.264 in 3 GiB",
       x264_picture_memory_options(from_h264(k1080p, k1080p), 15, k3GiB).bound, 1049 * MiB},
      {"grid page of two 1080p clips in 3 GiB",
       x264_picture_memory_options(from_h264(kPage, 2 * k1080p), 15, k3GiB).bound, 2524 * MiB},
      {"4K to ProRes 4444 in 3 GiB",
       prores_picture_memory_options(from_h264(k4K, k4K), true, 15, k3GiB).bound, 2669 * MiB},
      {"4K to H.265 in 2 GiB",
       x265_picture_memory_options(from_h264(k4K, k4K), 15, 1792 * MiB).bound, 1460 * MiB},
      {"3 s 4K ProRes 4444 XQ to H.264 in 3 GiB",
       x264_picture_memory_options(from_prores("yuva444p12le"), 15, k3GiB).bound, 2451 * MiB},
      {"3 s 4K ProRes 422 HQ to H.264 in 3 GiB",
       x264_picture_memory_options(from_prores("yuv422p10le"), 15, k3GiB).bound, 2504 * MiB},
  };
  for (const auto& c : cases) EXPECT_GE(c.bound, c.held) << c.name;
  // The limit from the other side: a bound that simply allowed the whole room would satisfy each
  // case above, but not this one of 320×240.
  EXPECT_LE(x264_picture_memory_options(from_h264(320 * 240, 320 * 240), 15, k3GiB).bound,
            400 * MiB);

  MediaProbe hd = fake_source(60);
  hd.width = 1920;
  // Tried with no room at all and with 176 GiB, so that neither the tightest nor the widest choice
  // of options leaves a pass without its bound. The GIF has two passes in both: 60 s at 15 fps is
  // 901 pictures of 1080p, about 7.5 GB.
  for (const Codec codec :
       {Codec::H264, Codec::Hevc, Codec::ProRes, Codec::ProResAlpha, Codec::Gif})
    for (const std::uint64_t room : {std::uint64_t{0}, 64 * k3GiB}) {
      const auto request = make_encode_request(
          hd, codec == Codec::Gif ? "/out/x.gif" : "/out/x.mov", {.codec = codec}, 0, 60);
      for (const EncodePass& pass : build_encode_passes(
               request, "/out/OUT", EncodeInputKind::file(), "/out/palette.png", room))
        // At least the fixed parts: the rest's 64 MiB and the tool's 128.
        EXPECT_GE(pass.memory_bound, 192 * MiB)
            << kCodecNames[static_cast<std::size_t>(codec)] << " in " << room;
    }
}

// Pins both vectors of a split GIF. The cut and the filters before the palette have to agree
// between the runs, since a palette made from other pictures would not suit the ones it is applied
// to.
TEST(EncodePasses, TwoRunsAsFfmpegReceivesThem) {
  MediaProbe hd = fake_source(600, 720);
  hd.width = 1280;
  const auto request =
      make_encode_request(hd, "/out/x.gif", {.width = 480, .codec = Codec::Gif}, 0, 600);
  const auto passes =
      build_encode_passes(request, "/out/OUT", EncodeInputKind::file(), "/out/palette.png");
  // Both passes are indexed below, so a wrong count has to end the test here.
  ASSERT_EQ(passes.size(), 2u);
  // The same range cut, the same filters up to the palette in both runs.
  const std::vector<std::string> input =
      concat({kPrefix,
              {"-t", "600.000000", "-protocol_whitelist", "file,pipe", "-format_whitelist",
               kDemuxers, "-i", "/media/clip.mov"}});
  // The input is named by its label, [0:v:0], because this text goes to -filter_complex, where the
  // second run has a further input to refer to.
  const std::string chain =
      "[0:v:0]setpts='PTS-if(lt(STARTPTS*TB-0.000000,0.1),STARTPTS,0.000000/TB)',scale=480:-2:"
      "flags=lanczos,fps=15,colorspace=ispace=bt709:iprimaries=bt709:itrc=bt709:space=bt709:"
      "primaries=bt709:trc=srgb:range=pc:format=yuv444p";
  // The run has two outputs. The pictures of [b] go to the null muxer without being encoded, and
  // the palette goes to a PNG. Ahead of the palette, concat puts one black 16×16 picture, r=1 for
  // d=1 s, the same size as a palette; setsar=1 on both makes them fit together. With -update 1
  // each picture overwrites the same file, so the one that remains is the last, the palette.
  EXPECT_THAT(
      passes[0].args,
      ElementsAreArray(concat(
          {input,
           {"-filter_complex",
            chain +
                ",split[a][b];[a]palettegen=stats_mode=full,setsar=1[p];color=c=black:s=16x16:r=1:"
                "d=1,setsar=1[d];[d][p]concat=n=2:v=1:a=0[pal]",
            "-t",
            "600.000000",
            "-map",
            "[b]",
            "-c:v",
            "wrapped_avframe",
            "-f",
            "null",
            "-",
            "-map",
            "[pal]",
            "-fps_mode",
            "passthrough",
            "-update",
            "1",
            "-c:v",
            "png",
            "-f",
            "image2",
            "-y",
            "/out/palette.png"}})));
  // The palette is input 1, which is why paletteuse takes [1:v] as its second source. It is read
  // with the same protocol and format limits as the clip, and by a named PNG reader with
  // pattern_type none, so that a % in its path is not taken for a number pattern.
  EXPECT_THAT(passes[1].args,
              ElementsAreArray(concat({input,
                                       {"-protocol_whitelist",
                                        "file,pipe",
                                        "-format_whitelist",
                                        kDemuxers,
                                        "-f",
                                        "image2",
                                        "-pattern_type",
                                        "none",
                                        "-c:v",
                                        "png",
                                        "-i",
                                        "/out/palette.png",
                                        "-filter_complex",
                                        chain + "[v];[v][1:v]paletteuse=dither=sierra2_4a[gif]",
                                        "-t",
                                        "600.000000",
                                        "-map",
                                        "[gif]",
                                        "-loop",
                                        "0",
                                        "-y",
                                        "/out/OUT"}})));
  // The shares divide one progress bar between the runs, so they have to add up to the whole.
  EXPECT_FLOAT_EQ(passes[0].share + passes[1].share, 1.0f);
  // The stage texts say palette analysis (1/2) and palette applied, converting (2/2). The job adds
  // them to its own label, as the real GIF test below sees.
  EXPECT_EQ(passes[0].stage, "팔레트 분석 (1/2)");
  EXPECT_EQ(passes[1].stage, "팔레트 적용·변환 (2/2)");
}

// 1080 lines give a size of 49, and 480 lines give 24. The 120-line box in the vector test also
// gets 24, so the text stops shrinking with small pictures.
TEST(EncodeArgs, BurnInFontFollowsTheHeight) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {2160, "fontsize=96"}, {480, "fontsize=24"}, {1080, "fontsize=49"}};
  for (auto [height, size] : cases) {
    auto filters = build_burn_in_filters(std::nullopt, height, {.show_timecode = true});
    ASSERT_EQ(filters.size(), 1u);
    // Matched with the colons on both sides, so that 24 cannot be found inside a longer number
    // such as 240.
    EXPECT_THAT(filters[0], HasSubstr(std::string(":") + size + ":")) << height;
  }
  // With neither burn-in asked for there is no filter at all, rather than an empty one that would
  // break the chain.
  EXPECT_TRUE(build_burn_in_filters(720, 1080, {}).empty());
}

// Filled by the receiving thread of encode_collecting without a lock. It may be read once that
// function has returned, because the thread has been joined by then.
struct Collected {
  std::vector<float> progress;
  std::vector<std::string> stages;
};

// Runs one real encode job while a thread collects its events.
Result<fs::path> encode_collecting(const EncodeRequest& request, Collected& seen,
                                   const CancelFlag& cancel = {}, const MediaTools& tools = kReal,
                                   bool cancel_on_progress = false) {
  auto [tx, rx] = progress_channel();
  // The receiver is moved into the thread, which then owns that end of the channel; everything
  // else is taken by reference and outlives the thread because of the join below.
  std::thread receiver([&, rx = std::move(rx)]() mutable {
    // Ends when recv gives nothing more, which happens once the sending side is gone and the
    // waiting events have been read.
    while (auto e = rx.recv()) {
      if (auto* p = std::get_if<event::Progress>(&*e)) {
        seen.progress.push_back(p->fraction);
        // Cancels from the first progress event on, so the encode is known to be under way when
        // the flag is set. Setting it again on later events changes nothing.
        if (cancel_on_progress) cancel.set();
      }
      if (auto* s = std::get_if<event::Stage>(&*e)) seen.stages.push_back(s->text);
    }
  });
  auto result = run_encode_job(tools, request, cancel, tx, encode_stage_label(request.codec));
  // Lets go of this function's sender. While it is still held, recv keeps waiting for more events
  // and the join below would not return.
  tx = ProgressSender();
  receiver.join();
  return result;
}

// Lists what the job's temporary names leave in a folder, not looking into folders below it. rfind
// with position 0 tests whether the name starts with .vlmr-, which covers both the encode and the
// render names.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.rfind(".vlmr-", 0) == 0) names.push_back(name);
  }
  return names;
}

// Encodes one clip with each of four codecs and probes the results afresh, so that the codec,
// sound and length are read from the published file and not taken from the job's word.
TEST(RunEncodeJob, RealEncodesAreVerifiedAndPublished) {
  TempDir dir;
  const MediaProbe video = probe("clip_av.mp4");
  struct Case {
    const char* file;
    EncodeSettings settings;
    const char* codec;
    bool audio;
  };
  // The GIF is the one case without sound, as the format has none. The extension differs by codec
  // because validation ties the two together.
  const Case cases[] = {
      {"h264.mp4", {}, "h264", true},
      {"hevc.mp4", {.width = 160, .codec = Codec::Hevc, .crf = 30}, "hevc", true},
      {"prores.mov", {.codec = Codec::ProRes}, "prores", true},
      {"anim.gif", {.width = 160, .codec = Codec::Gif}, "gif", false},
  };
  for (const Case& c : cases) {
    Collected seen;
    auto request = make_encode_request(video, dir / c.file, c.settings, 0, video.duration);
    auto result = encode_collecting(request, seen);
    ASSERT_TRUE(result.ok()) << c.file << ": " << result.error();
    EXPECT_EQ(*result, dir / c.file);
    auto out = probe_media(kReal, *result, CancelFlag{});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->codec_name, c.codec);
    EXPECT_EQ(out->has_audio, c.audio) << c.file;
    EXPECT_NEAR(out->duration, 2.0, 0.15) << c.file;
    ASSERT_FALSE(seen.progress.empty()) << c.file;
    // The bar stops at 0.999: encoding being done is not yet success, since the result is still to
    // be checked and saved. Completion is told by the job's return value.
    for (float f : seen.progress) EXPECT_LE(f, 0.999f);
    const std::string label = c.settings.codec == Codec::Gif ? "GIF 팔레트 분석·변환" : "영상 변환";
    // Exactly two stages when one run is enough: the label alone, then the label with the text for
    // checking and saving the result. A GIF in two runs puts its two palette stages between them.
    EXPECT_THAT(seen.stages, ElementsAreArray({label, label + " · 결과 확인·저장"}));
  }
  EXPECT_TRUE(leftovers(dir.path()).empty());

  // The same output again is refused before anything runs.
  Collected seen;
  // h264.mp4 was published by the first case above. The range differs and is valid, so it is the
  // name that gets the request refused.
  auto again = encode_collecting(make_encode_request(video, dir / "h264.mp4", {}, 0, 1), seen);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "출력 파일이 이미 있습니다. 다른 이름을 선택해주세요.");
}

// The source is a single picture with no length of its own, so the second of video has to come
// from repeating it to the end of the range.
TEST(RunEncodeJob, StillImageBecomesAClipOfTheRequestedLength) {
  TempDir dir;
  Collected seen;
  auto result =
      encode_collecting(make_encode_request(probe("still.png"), dir / "still.mp4", {}, 0, 1), seen);
  ASSERT_TRUE(result.ok()) << result.error();
  auto out = probe_media(kReal, *result, CancelFlag{});
  ASSERT_TRUE(out.ok());
  EXPECT_NEAR(out->duration, 1.0, 0.15);
}

// Three ways to fail at different points: the result's length check, the final move to its name,
// and a cancel in the middle of the encode. The folder is looked at once, after all three.
TEST(RunEncodeJob, FailuresLeaveNoTemporaryFile) {
  TempDir dir;
  const MediaProbe video = probe("clip_av.mp4");
  const MediaTools fake{kLoggingFfmpeg, kReal.ffprobe};
  {
    ScopedEnv shorter("VLMR_FAKE_SHORT", "1");
    Collected seen;
    auto result =
        encode_collecting(make_encode_request(video, dir / "short.mp4", {}, 0, 2), seen, {}, fake);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "결과 길이 검증 실패: 요청 2.000초, 결과 1.000초");
    EXPECT_FALSE(fs::exists(dir / "short.mp4"));
  }
  {
    // Someone else creates the destination while the job runs.
    ScopedEnv plant("VLMR_FAKE_PLANT", (dir / "planted.mp4").string());
    ScopedEnv pass("VLMR_FAKE_PASS", "1");
    Collected seen;
    auto result = encode_collecting(make_encode_request(video, dir / "planted.mp4", {}, 0, 2), seen,
                                    {}, fake);
    ASSERT_FALSE(result.ok());
    // The final step refuses a name that is taken instead of replacing the file, so the error is
    // the system's own, EEXIST, number 17 on Linux. The check made before the run cannot catch
    // this, because the name was free at that time.
    EXPECT_EQ(result.error(),
              "결과 저장 실패: File exists (os error 17): " + (dir / "planted.mp4").string());
    // The other file's content must be untouched; a check that the name exists would also hold if
    // the job had overwritten it.
    EXPECT_EQ(testing::read_file(dir / "planted.mp4"), "planted\n");
  }
  {
    CancelFlag cancel;
    Collected seen;
    // H.265 is slow to encode, which gives the cancel time to arrive before the run is over.
    EncodeSettings slow{.codec = Codec::Hevc};
    auto result = encode_collecting(make_encode_request(video, dir / "cancel.mp4", slow, 0, 2),
                                    seen, cancel, kReal, true);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "취소됨");
    EXPECT_FALSE(fs::exists(dir / "cancel.mp4"));
  }
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// Lowers the bound of a GIF's one run while it lives.
struct GifBound {
  // Setting nullopt brings back the normal bound, not the one that was set before, so two of these
  // must not be nested: the inner one's end would lift the outer one's bound as well. Copying is
  // ruled out for the same reason, as a copy's destructor would lift it early.
  explicit GifBound(std::uint64_t bytes) { encode_seams::set_gif_single_pass_bytes(bytes); }
  ~GifBound() { encode_seams::set_gif_single_pass_bytes(std::nullopt); }
  GifBound(const GifBound&) = delete;
  GifBound& operator=(const GifBound&) = delete;
};

// The frames ffprobe decodes from the first picture stream of `file`.
std::uint64_t decoded_frames(const fs::path& file) {
  // -count_frames decodes the whole stream instead of trusting a count in the header, and the
  // writer options leave just the bare number on standard output.
  auto run = run_tool_with_limits(
      kReal.ffprobe,
      {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
       "stream=nb_read_frames", "-of", "default=nw=1:nk=1", file.string()},
      CancelFlag(), std::chrono::minutes(2), 4096);
  EXPECT_TRUE(run.ok()) << file << (run.ok() ? "" : run.error());
  // Returns a count that no test expects. A function with a return value cannot use ASSERT_, and
  // stoull would throw on empty text.
  if (!run.ok()) return 0;
  return std::stoull(run->std_out);
}

// The source text goes into the shell command unquoted, so it must hold no spaces or special
// characters; the output path is in single quotes and must contain none itself. A failed ASSERT_
// here leaves this function and not the test that called it; both callers then stop at their own
// check of the probe.
void generate(const std::string& lavfi, const fs::path& out) {
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -v error -nostdin -f lavfi -i " + lavfi +
                         " -c:v libx264 -preset ultrafast -pix_fmt yuv420p '" + out.string() + "'")
                            .c_str()),
            0);
}

// A camera's MJPEG clip with one damaged frame makes its GIF in two runs as
// in one: the decoder's words on the frame are the clip's, never the
// palette's, which is the program's own.
TEST(RunEncodeJob, AClipsDamagedFrameMakesItsGifInTwoRunsAsInOne) {
  TempDir dir;
  testing::make_mjpeg_clip_with_a_damaged_frame(dir / "camera.avi");
  auto clip = probe_media(kReal, dir / "camera.avi", CancelFlag{});
  ASSERT_TRUE(clip.ok()) << clip.error();
  const EncodeSettings gif{.width = 80, .codec = Codec::Gif};
  const auto one = make_encode_request(*clip, dir / "one.gif", gif, 0.0, 2.0);
  // A copy with another output name, so that the two GIFs can differ only through the number of
  // runs.
  auto two = one;
  two.output = dir / "two.gif";
  Collected one_seen, two_seen;
  auto made_one = encode_collecting(one, one_seen);
  ASSERT_TRUE(made_one.ok()) << made_one.error();
  // One byte is less than any GIF needs, so whatever follows in this test takes two runs. It is
  // declared after the first encode, which keeps the normal bound.
  GifBound bound(1);
  auto made_two = encode_collecting(two, two_seen);
  ASSERT_TRUE(made_two.ok()) << made_two.error();
  EXPECT_EQ(testing::read_file(dir / "two.gif"), testing::read_file(dir / "one.gif"));
}

// Past the bound the GIF is the one run's, byte for byte, for a file and
// for a sequence; its palette is gone after.
TEST(RunEncodeJob, GifPastTheBoundIsMadeInTwoRunsAsTheOneRunMakesIt) {
  // The options of a large machine, wherever the test runs.
  testing::ScopedMemoryRoom room(std::uint64_t{64} << 30);
  TempDir dir;
  generate("testsrc2=size=320x240:rate=24:duration=3", dir / "clip.mp4");
  auto clip = probe_media(kReal, dir / "clip.mp4", CancelFlag{});
  ASSERT_TRUE(clip.ok()) << clip.error();
  // From a later start, as an input seek reaches it.
  const EncodeSettings gif{.width = 160, .codec = Codec::Gif};
  // A start of 1.0 s is late enough for the input to be sought, so both runs of the split have to
  // land on the same first picture for the results to be equal.
  const auto one = make_encode_request(*clip, dir / "one.gif", gif, 1.0, 3.0);
  auto two = one;
  two.output = dir / "two.gif";
  // Makes sure that the comparison is a real one: about 2.4 MB, 31 pictures of 160×120 at 4 bytes,
  // stays in one run. The same question is asked again under the lowered bound.
  ASSERT_FALSE(gif_in_two_passes(one, EncodeInputKind::file()));
  Collected one_seen, two_seen;
  ASSERT_TRUE(encode_collecting(one, one_seen).ok());
  {
    GifBound bound(1);
    ASSERT_TRUE(gif_in_two_passes(two, EncodeInputKind::file()));
    auto made = encode_collecting(two, two_seen);
    ASSERT_TRUE(made.ok()) << made.error();
  }
  EXPECT_EQ(testing::read_file(dir / "two.gif"), testing::read_file(dir / "one.gif"));
  // The file has 30 pictures although the estimate counts 31 for such a span: the fps filter's
  // extra one counts as held memory but is cut by the output's -t.
  EXPECT_EQ(decoded_frames(dir / "two.gif"), 30u);  // 2 s at 15 fps
  const std::string label = "GIF 팔레트 분석·변환";
  // The label stands alone first, then with each run, then with checking and saving. The texts in
  // the middle are the passes' own stage names.
  EXPECT_THAT(two_seen.stages,
              ElementsAreArray({label, label + " · 팔레트 분석 (1/2)",
                                label + " · 팔레트 적용·변환 (2/2)", label + " · 결과 확인·저장"}));
  // One bar over both runs: it never goes back, and the first run fills
  // only its own part.
  ASSERT_FALSE(two_seen.progress.empty());
  // The second run's progress starts from 0 in its own terms, so it has to be scaled by its share
  // and put on top of the first run's; without that, the bar would fall back here.
  EXPECT_TRUE(std::is_sorted(two_seen.progress.begin(), two_seen.progress.end()));
  EXPECT_LE(two_seen.progress.back(), 0.999f);
  EXPECT_GT(two_seen.progress.back(), 0.5f);

  // A sequence's GIF the same way.
  fs::create_directory(dir / "seq");
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -v error -nostdin -f lavfi -i "
                         "testsrc2=size=64x48:rate=24 -frames:v 12 -start_number 1001 '" +
                         (dir / "seq" / "f.%04d.png").string() + "'")
                            .c_str()),
            0);
  // Twelve frames at 24 fps, resolved from the first of them. The conversions below differ in
  // their bound and in how the frames reach ffmpeg.
  auto sequence = resolve_sequence_input(dir / "seq" / "f.1001.png");
  ASSERT_TRUE(sequence.ok()) << sequence.error();
  const EncodeSettings sequence_gif{.codec = Codec::Gif};
  // Despite its name the function makes whatever the codec in the settings asks for, here a GIF.
  ASSERT_TRUE(
      convert_sequence_to_mp4(kReal, *sequence, dir / "seq_one.gif", sequence_gif, 24.0, {}, {})
          .ok());
  {
    GifBound bound(1);
    auto made =
        convert_sequence_to_mp4(kReal, *sequence, dir / "seq_two.gif", sequence_gif, 24.0, {}, {});
    ASSERT_TRUE(made.ok()) << made.error();
  }
  EXPECT_EQ(testing::read_file(dir / "seq_two.gif"), testing::read_file(dir / "seq_one.gif"));
  // 0.5 s at 15 fps is 7.5 ticks, which comes out as 8 pictures.
  EXPECT_EQ(decoded_frames(dir / "seq_two.gif"), 8u);  // 0.5 s at 15 fps
  // Within an operation that pins its inputs, each run is fed the frames.
  {
    // The frames are added one by one, as names relative to the resolved folder, before the scope
    // makes the pins count for the conversions inside it. Both runs of the split need every frame,
    // so feeding must work a second time and not use the frames up.
    const auto pins = InputPins::create();
    for (const fs::path& frame : sequence->files)
      ASSERT_TRUE(pins->add(fs::canonical(dir / "seq"), frame).ok()) << frame;
    ToolInputsScope scope(pins);
    ASSERT_TRUE(
        convert_sequence_to_mp4(kReal, *sequence, dir / "fed_one.gif", sequence_gif, 24.0, {}, {})
            .ok());
    GifBound bound(1);
    auto made =
        convert_sequence_to_mp4(kReal, *sequence, dir / "fed_two.gif", sequence_gif, 24.0, {}, {});
    ASSERT_TRUE(made.ok()) << made.error();
  }
  // Compared with each other, as both were made from fed frames, so that a difference here points
  // to the split.
  EXPECT_EQ(testing::read_file(dir / "fed_two.gif"), testing::read_file(dir / "fed_one.gif"));
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// Cancels while the first of two runs is going. There are then two things to clean up, the palette
// and the unfinished output, and the second run must not be started on a partial palette.
TEST(RunEncodeJob, CancelDuringThePaletteRunLeavesNothing) {
  TempDir dir;
  // Twenty seconds at 640×480 keep the palette run busy long enough for the cancel from its first
  // progress event to arrive before it ends.
  generate("testsrc2=size=640x480:rate=24:duration=20", dir / "clip.mp4");
  auto clip = probe_media(kReal, dir / "clip.mp4", CancelFlag{});
  ASSERT_TRUE(clip.ok()) << clip.error();
  GifBound bound(1);
  CancelFlag cancel;
  Collected seen;
  auto result = encode_collecting(
      make_encode_request(*clip, dir / "cancel.gif", {.codec = Codec::Gif}, 0, clip->duration),
      seen, cancel, kReal, true);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "취소됨");
  // The second run never started.
  const std::string label = "GIF 팔레트 분석·변환";
  // The list ends at (1/2). The absence of (2/2) shows that the cancel was noticed between the
  // runs and not after them.
  EXPECT_THAT(seen.stages, ElementsAreArray({label, label + " · 팔레트 분석 (1/2)"}));
  EXPECT_FALSE(fs::exists(dir / "cancel.gif"));
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// Calls the lower layer directly with ready-made arguments, without a request or its validation.
// So the checks for an existing file and a missing extension seen here are this function's own,
// with texts that differ from those of validation.
TEST(RenderToNewFile, ChecksItsOutputAndLength) {
  TempDir dir;
  testing::write_file(dir / "taken.mp4", "x");
  // One second at 25 fps, thus 25 frames. The vector names no output, since the function adds one
  // under a temporary name and publishes it after the checks.
  const std::vector<std::string> args = {
      "-f",   "lavfi",   "-i",      "testsrc2=size=64x48:rate=25:duration=1",
      "-c:v", "libx264", "-preset", "ultrafast"};
  auto taken = render_to_new_file(kReal, args, dir / "taken.mp4", {}, 1.0, {});
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), "출력 파일이 이미 있습니다.");
  auto no_ext = render_to_new_file(kReal, args, dir / "noext", {}, 1.0, {});
  ASSERT_FALSE(no_ext.ok());
  EXPECT_EQ(no_ext.error(), "출력 확장자가 없습니다.");

  // The encode itself succeeds and the length check rejects it: 1.000 s made, 3.000 s expected.
  auto wrong = render_to_new_file(kReal, args, dir / "wrong.mp4", {}, 3.0, {});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "출력 길이 검증 실패: 1.000/3.000초");
  // Without an expected length nothing is compared.
  auto unchecked = render_to_new_file(kReal, args, dir / "ok.mp4", {}, std::nullopt, {});
  ASSERT_TRUE(unchecked.ok()) << unchecked.error();

  // A frame count is kept exactly: one frame more or fewer is within the
  // length's tolerance but fails, and a result that states no count (a
  // Matroska file) fails.
  auto one_more = render_to_new_file(kReal, args, dir / "more.mp4", {}, 1.0, {}, 24);
  ASSERT_FALSE(one_more.ok());
  EXPECT_EQ(one_more.error(), "결과 프레임 수 검증 실패: 시퀀스 24 프레임, 결과 25 프레임");
  auto one_fewer = render_to_new_file(kReal, args, dir / "fewer.mp4", {}, 1.0, {}, 26);
  ASSERT_FALSE(one_fewer.ok());
  EXPECT_EQ(one_fewer.error(), "결과 프레임 수 검증 실패: 시퀀스 26 프레임, 결과 25 프레임");
  // The expected count of 25 is the right one, yet the render fails: a count that cannot be
  // confirmed is treated as an error and not waved through.
  auto uncounted = render_to_new_file(kReal, args, dir / "uncounted.mkv", {}, 1.0, {}, 25);
  ASSERT_FALSE(uncounted.ok());
  EXPECT_EQ(uncounted.error(), "결과 프레임 수를 확인할 수 없습니다 (시퀀스 25 프레임)");
  // The same expectations in an MP4, whose header states the count, do pass; the failures above
  // therefore come from the count and not from the arguments.
  auto exact = render_to_new_file(kReal, args, dir / "exact.mp4", {}, 1.0, {}, 25);
  ASSERT_TRUE(exact.ok()) << exact.error();
  // These three were encoded in full before the check turned them down, so a file under the final
  // name would mean that publishing had come before checking.
  for (const char* name : {"more.mp4", "fewer.mp4", "uncounted.mkv"})
    EXPECT_FALSE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

}  // namespace
}  // namespace vlmr
