// The media-making commands run end to end through the built program.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "batch/queue.h"
#include "convert/pipeline.h"
#include "e2e/program_run.h"
#include "foundation/text.h"
#include "mediain/exr_picture.h"
#include "mediain/image_end.h"
#include "mediain/media_probe.h"
#include "picture_extras.h"
#include "test_support.h"
#include "toolrun/process.h"

namespace vlmr {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const MediaTools kTools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool no_hidden_work_left(const fs::path& folder) {
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.path().filename().string().rfind(".vlmr-", 0) == 0) return false;
  return true;
}

void ffmpeg(const std::string& args) {
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -v error -nostdin -y " + args).c_str()), 0) << args;
}

class Convert : public ::testing::Test {
 protected:
  fs::path clip() const { return testing::test_media("clip_av.mp4"); }
  ProgramRun run(std::vector<std::string> args) {
    args.push_back("--json");
    return run_program(args, dir_.path());
  }
  static Json envelope(const ProgramRun& r) {
    Json j = Json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
    return j;
  }
  // The pictures of the frames "f.0001.exr"… in `folder` as a still and as
  // a sequence (the MD5 of each result's decoded pictures); they convert
  // through ACES to PNG as well.
  std::vector<std::string> road_pictures(const fs::path& folder);
  testing::TempDir dir_;
};

TEST_F(Convert, OneClipIsPublishedUnderAStampedNameAndNeverReplaced) {
  const ProgramRun first = run({"convert", "--input", clip().string(), "--out-dir", "out"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  const Json result = envelope(first);
  const std::string path = result["outputPath"];
  EXPECT_TRUE(
      std::regex_match(fs::path(path).filename().string(),
                       std::regex(R"(clip_av_conv_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-000Z\.mp4)")))
      << path;
  EXPECT_EQ(result["path"], path);
  EXPECT_EQ(result["outputFiles"], Json::array({path}));
  EXPECT_EQ(result["outputDirectory"], (dir_ / "out").string());
  const std::string before = testing::read_file(path);

  const ProgramRun second = run({"convert", "--input", clip().string(), "--out-dir", "out"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(envelope(second)["outputPath"], path);
  EXPECT_EQ(testing::read_file(path), before);
  EXPECT_EQ(names_in(dir_ / "out").size(), 2u);
  EXPECT_TRUE(no_hidden_work_left(dir_ / "out"));

  // Progress reaches the end only once the result is in place.
  const std::string& err = first.err;
  EXPECT_THAT(err, HasSubstr("[PROGRESS] 100.0%"));
  EXPECT_EQ(err.find("[PROGRESS] 100.0%"), err.rfind("[PROGRESS]"));
}

TEST_F(Convert, DefaultFolderAndExactOutput) {
  fs::create_directories(dir_ / "src");
  fs::copy_file(clip(), dir_ / "src" / "take.mp4");
  const ProgramRun beside = run({"convert", "--input", "src/take.mp4"});
  ASSERT_EQ(beside.exit_code, 0) << beside.err;
  EXPECT_EQ(fs::path(envelope(beside)["outputPath"].get<std::string>()).parent_path(),
            dir_ / "src" / "VellamoraVFX_Converted");

  const ProgramRun exact = run({"convert", "--input", "src/take.mp4", "--output", "exact/new.mp4"});
  ASSERT_EQ(exact.exit_code, 0) << exact.err;
  EXPECT_TRUE(fs::exists(dir_ / "exact" / "new.mp4"));
  const std::string before = testing::read_file(dir_ / "exact" / "new.mp4");
  const ProgramRun taken = run({"convert", "--input", "src/take.mp4", "--output", "exact/new.mp4"});
  EXPECT_EQ(taken.exit_code, 1);
  EXPECT_THAT(envelope(taken)["error"]["message"].get<std::string>(),
              HasSubstr("출력 파일이 이미 있습니다"));
  EXPECT_EQ(testing::read_file(dir_ / "exact" / "new.mp4"), before);
}

TEST_F(Convert, EveryConversionTypeWithRealTools) {
  // Material: a short sequence of PNG frames and two ACES EXRs.
  fs::create_directories(dir_ / "seq");
  ffmpeg("-f lavfi -i testsrc2=size=96x64:rate=24 -frames:v 12 -start_number 1001 '" +
         (dir_ / "seq" / "shot.%04d.png").string() + "'");
  fs::create_directories(dir_ / "exr");
  for (const char* name : {"a.exr", "b.exr"})
    ASSERT_EQ(std::system(("oiiotool --pattern constant:color=0.18,0.18,0.18,1 32x32 4 -d half "
                           "-o '" +
                           (dir_ / "exr" / name).string() + "'")
                              .c_str()),
              0);
  struct Case {
    std::vector<std::string> args;
    std::string probe_codec;   // for a single video result; empty: a folder
    std::string folder_entry;  // an expected name inside the folder result
  };
  const std::string in = clip().string();
  const std::vector<Case> cases = {
      {{"--type", "video-to-mp4", "--video-codec", "h265"}, "hevc", ""},
      {{"--type", "video-to-mp4", "--format", "mov"}, "prores", ""},
      {{"--type", "clip-to-gif", "--start", "0.5", "--end", "1.5"}, "gif", ""},
      {{"--type", "video-to-seq", "--output-format", "jpg"}, "", "clip_av_conv_1001.jpg"},
      {{"--type", "mov-to-aces", "--start", "1001"}, "", "clip_av.1001.exr"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"convert", "--input", in, "--out-dir", "out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun r = run(args);
    ASSERT_EQ(r.exit_code, 0) << c.args[1] << r.out << r.err;
    const Json result = envelope(r);
    if (!c.probe_codec.empty()) {
      auto probe = probe_media(kTools, result["outputPath"].get<std::string>(), CancelFlag{});
      ASSERT_TRUE(probe.ok()) << probe.error();
      EXPECT_EQ(probe->codec_name, c.probe_codec);
    } else {
      // Several results arrive together, as one new folder.
      const fs::path folder = result["outputPath"].get<std::string>();
      EXPECT_EQ(folder.parent_path(), dir_ / "out");
      EXPECT_EQ(result["outputDirectory"], folder.string());
      EXPECT_THAT(names_in(folder), ::testing::Contains(c.folder_entry)) << c.args[1];
    }
  }
  const ProgramRun seq =
      run({"convert", "--type", "seq-to-mp4", "--input", "seq/shot.1001.png", "--out-dir", "o2"});
  ASSERT_EQ(seq.exit_code, 0) << seq.err;
  auto seq_probe = probe_media(kTools, envelope(seq)["outputPath"].get<std::string>(), {});
  ASSERT_TRUE(seq_probe.ok());
  EXPECT_NEAR(seq_probe->duration, 0.5, 0.1);

  const ProgramRun aces =
      run({"convert", "--type", "aces-to-png", "--input", "exr", "--out-dir", "o3"});
  ASSERT_EQ(aces.exit_code, 0) << aces.err;
  const fs::path aces_folder = envelope(aces)["outputPath"].get<std::string>();
  EXPECT_EQ(names_in(dir_ / "o3"), std::vector<std::string>{aces_folder.filename()});
  EXPECT_THAT(names_in(aces_folder), ::testing::ElementsAre("a.png", "b.png"));

  const ProgramRun extract = run({"convert", "--type", "exr-extract", "--input", "exr/a.exr",
                                  "--extract-all", "--out-dir", "o4"});
  ASSERT_EQ(extract.exit_code, 0) << extract.out << extract.err;
  EXPECT_FALSE(names_in(dir_ / "o4").empty());
  EXPECT_TRUE(no_hidden_work_left(dir_.path()));
}

// A half-transparent render and one whose alpha is named "a" beside a depth
// channel give the colours and the alpha of the same picture stored opaque.
TEST_F(Convert, AcesToPngKeepsEveryPixelsColourAndAlpha) {
  fs::create_directories(dir_ / "exr");
  const auto oiiotool = [&](const std::string& command, const char* name) {
    ASSERT_EQ(
        std::system(("oiiotool " + command + " -d half -o '" + (dir_ / "exr" / name).string() + "'")
                        .c_str()),
        0)
        << name;
  };
  oiiotool("--pattern constant:color=0.8,0.3,0.15,1 8x6 4", "opaque.exr");
  oiiotool("--pattern constant:color=0.4,0.15,0.075,0.5 8x6 4", "half.exr");
  oiiotool(
      "--pattern constant:color=0.4,0.15,0.075,0.5 8x6 4 --chnames R,G,B,a"
      " --pattern constant:color=4 8x6 1 --chnames Z --chappend",
      "small_alpha.exr");
  const ProgramRun aces =
      run({"convert", "--type", "aces-to-png", "--input", "exr", "--out-dir", "out"});
  ASSERT_EQ(aces.exit_code, 0) << aces.out << aces.err;
  const fs::path folder = envelope(aces)["outputPath"].get<std::string>();
  const auto pixels = [&](const char* name) {
    const fs::path raw = dir_ / (std::string(name) + ".rgba");
    ffmpeg("-i '" + (folder / (std::string(name) + ".png")).string() +
           "' -f rawvideo -pix_fmt rgba '" + raw.string() + "'");
    return testing::read_file(raw);
  };
  const std::string opaque = pixels("opaque");
  ASSERT_EQ(opaque.size(), 8u * 6u * 4u);
  for (const char* name : {"half", "small_alpha"}) {
    const std::string got = pixels(name);
    ASSERT_EQ(got.size(), opaque.size()) << name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const int want = i % 4 == 3 ? 128 : static_cast<unsigned char>(opaque[i]);
      ASSERT_LE(std::abs(static_cast<unsigned char>(got[i]) - want), 1)
          << name << " pixel " << i / 4 << " channel " << i % 4;
    }
  }
}

TEST_F(Convert, BatchWithABrokenInputPublishesWhatItMade) {
  testing::write_file(dir_ / "broken.mp4", "not a video");
  const ProgramRun r = run({"convert", "--input", clip().string(), "--input", "broken.mp4",
                            "--out-dir", "out", "--retries", "0"});
  EXPECT_EQ(r.exit_code, 1);
  const Json result = envelope(r);
  EXPECT_THAT(result["error"]["message"].get<std::string>(),
              StartsWith("부분 완료 · 성공 1 / 실패 1"));
  const fs::path folder = result["outputPath"].get<std::string>();
  EXPECT_EQ(folder.parent_path(), dir_ / "out");
  EXPECT_EQ(result["batchReportFile"], (folder / "batch-report.json").string());
  EXPECT_TRUE(fs::exists(folder / "batch-report.json"));
  EXPECT_EQ(result["succeeded"], 1);
  EXPECT_TRUE(no_hidden_work_left(dir_ / "out"));
}

// What a script reads from a batch (the envelope and "batch-report.json")
// names the published folder, never the staging area it was built in.
TEST_F(Convert, BatchReportNamesWhereEachResultLies) {
  fs::copy_file(clip(), dir_ / "a.mp4");
  fs::copy_file(clip(), dir_ / "b.mp4");
  const ProgramRun r = run({"convert", "--input", "a.mp4", "b.mp4", "--out-dir", "out"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json result = envelope(r);
  const fs::path folder = result["outputPath"].get<std::string>();
  EXPECT_EQ(folder.parent_path(), dir_ / "out");
  EXPECT_EQ(result["outputFiles"],
            Json::array({(folder / "001_a.mp4").string(), (folder / "002_b.mp4").string(),
                         (folder / "batch-report.json").string()}));

  // Read back the way the desktop's library import reads it.
  auto bytes = read_batch_report_file(folder / "batch-report.json");
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  auto report = parse_batch_report(*bytes);
  ASSERT_TRUE(report.ok()) << report.error();
  ASSERT_EQ(report->jobs.size(), 2u);
  EXPECT_TRUE(check_batch_report_outputs(*report, folder).ok());
  for (const Outcome& job : report->jobs) {
    EXPECT_EQ(job.output.parent_path(), folder);
    auto probe = probe_media(kTools, job.output, CancelFlag{});
    EXPECT_TRUE(probe.ok()) << job.output << ": " << probe.error();
  }

  // A partial batch: the envelope's copy of the report names them too.
  testing::write_file(dir_ / "broken.mp4", "not a video");
  const ProgramRun partial =
      run({"convert", "--input", "a.mp4", "broken.mp4", "--out-dir", "out", "--retries", "0"});
  ASSERT_EQ(partial.exit_code, 1);
  const Json failed = envelope(partial);
  const fs::path partial_folder = failed["outputPath"].get<std::string>();
  EXPECT_EQ(failed["error"]["message"],
            "부분 완료 · 성공 1 / 실패 1 · 취소 false · 결과와 보고서: " + partial_folder.string());
  for (const Json& job : failed["batchReport"]["jobs"])
    EXPECT_EQ(fs::path(job["output"].get<std::string>()).parent_path(), partial_folder);
  EXPECT_TRUE(fs::exists(fs::path(failed["batchReport"]["jobs"][0]["output"].get<std::string>())));
  EXPECT_TRUE(no_hidden_work_left(dir_ / "out"));
}

TEST_F(Convert, RefusalsComeBeforeAnyWork) {
  fs::create_directories(dir_ / "src");
  fs::copy_file(clip(), dir_ / "src" / "take.mp4");
  struct Case {
    std::vector<std::string> args;
    std::string error;
    int exit_code = 64;  // a value of the user's; 1 for what the file system says
  };
  fs::create_directories(dir_ / "taken-folder");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling.mp4");
  testing::write_file(dir_ / "taken.mp4", "keep");
  ASSERT_EQ(::mkfifo((dir_ / "pipe.mp4").c_str(), 0600), 0);
  const std::string batch = clip().string();  // a second input makes a batch
  const std::vector<Case> cases = {
      // Option checks, for single runs and batches alike: the default
      // folder beside the input must not appear.
      {{"--crf", "high"}, "--crf 값이 올바르지 않습니다."},
      {{"--crf", "99"}, "--crf 값은 0~51 범위여야 합니다."},
      {{"--quality", "60"}, "--quality 값은 0~51 범위여야 합니다."},
      {{"--type", "video-to-seq", "--output-format", "bmp"}, "이미지 출력 형식 오류"},
      {{"--output-format", "bmp"}, "--output-format 값은 png, jpg, exr, gif 중 하나여야 합니다."},
      {{"--workers", "x", "--input", batch}, "--workers 값은 1~16 범위여야 합니다."},
      {{"--workers", "0"}, "--workers 값은 1~16 범위여야 합니다."},
      {{"--workers", "17", "--input", batch}, "--workers 값은 1~16 범위여야 합니다."},
      {{"--workers", "-1"}, "--workers 값은 1~16 범위여야 합니다."},
      {{"--workers", "99999999999999999999"}, "--workers 값은 1~16 범위여야 합니다."},
      {{"--retries", "4"}, "--retries 값은 0~3 범위여야 합니다."},
      {{"--type", "mov-to-aces", "--retries", "-1"}, "--retries 값은 0~3 범위여야 합니다."},
      {{"--type", "video-to-seq", "--start-frame", "4294967295"},
       "--start-frame 값은 0~2147483647 범위여야 합니다."},
      {{"--type", "video-to-seq", "--jpg-quality", "0"},
       "--jpg-quality 값은 1~100 범위여야 합니다."},
      {{"--resolution", "641:360"}, "--resolution 값은 2~16384의 짝수 범위여야 합니다."},
      {{"--width", "20000"}, "--width 값은 2~16384의 짝수 범위여야 합니다."},
      {{"--fps", "0"}, "--framerate 값은 0 초과 240 이하 범위여야 합니다."},
      {{"--output-format", "gif", "--gif-loop", "maybe"},
       "--gif-loop 값은 true, false 중 하나여야 합니다."},
      {{"--output", ""}, "--output 값이 필요합니다."},
      {{"--out-dir", ""}, "--out-dir 값이 필요합니다."},
      // An empty value anywhere among repeats: a script's unset variable.
      {{"--input", ""}, "--input 값이 필요합니다."},
      {{""}, "--input 값이 필요합니다."},
      {{"--type", "aces-to-png", "--in-space", ""}, "--in-space 값이 필요합니다."},
      {{"--type", "aces-to-png", "--out-space", ""}, "--out-space 값이 필요합니다."},
      {{"--type", "exr-extract", "--plane", ""}, "--plane 값이 필요합니다."},
      {{"--type", "nope"}, "알 수 없는 변환 방식입니다."},
      // Inputs that are no regular files are named as such.
      {{"--input", "pipe.mp4"}, "입력이 일반 파일이 아닙니다: " + (dir_ / "pipe.mp4").string(), 1},
      {{"--input", "/dev/null"}, "입력이 일반 파일이 아닙니다: /dev/null", 1},
      {{"--input", "none.mp4"}, "입력 파일이 없습니다: " + (dir_ / "none.mp4").string(), 1},
      // An exact output that exists in any form.
      {{"--output", "taken.mp4"}, "출력 파일이 이미 있습니다.", 1},
      {{"--output", "dangling.mp4"}, "출력 파일이 이미 있습니다.", 1},
      {{"--output", "taken-folder"}, "출력 파일이 이미 있습니다.", 1},
      {{"--type", "video-to-seq", "--output", "taken-folder"},
       "출력 폴더가 이미 있습니다. 새 폴더를 선택해주세요.",
       1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"convert", "--input", "src/take.mp4"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun r = run(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.error;
    EXPECT_EQ(envelope(r)["error"]["message"], c.error);
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("[PROGRESS]"))) << c.error;
    EXPECT_EQ(names_in(dir_ / "src"), std::vector<std::string>{"take.mp4"}) << c.error;
  }
  EXPECT_EQ(testing::read_file(dir_ / "taken.mp4"), "keep");
  EXPECT_TRUE(names_in(dir_ / "taken-folder").empty());
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.mp4"));
}

// ffmpeg counts frames in an int: a start frame whose last frame would pass
// 2147483647 is refused before any work, naming the largest start that fits,
// and that start writes its last frame as 2147483647.
TEST_F(Convert, FrameNumbersNeverPassTheLargestInt) {
  fs::create_directories(dir_ / "src");
  fs::copy_file(clip(), dir_ / "src" / "take.mp4");
  const std::string prefix =
      "--start-frame 값이 너무 큽니다. 마지막 프레임 번호가 2147483647을 넘지 않는 가장 큰 시작 "
      "프레임은 ";
  for (const char* type : {"video-to-seq", "mov-to-aces"}) {
    const std::string out = std::string("refused-") + type;
    const ProgramRun refused = run({"convert", "--type", type, "--input", "src/take.mp4",
                                    "--start-frame", "2147483647", "--out-dir", out});
    EXPECT_EQ(refused.exit_code, 1) << type;
    const std::string error = envelope(refused)["error"]["message"];
    ASSERT_THAT(error, StartsWith(prefix)) << type;
    const std::string suffix = "입니다.";
    ASSERT_TRUE(error.ends_with(suffix)) << error;
    const std::string largest =
        error.substr(prefix.size(), error.size() - prefix.size() - suffix.size());
    EXPECT_GT(std::stoll(largest), 2147483647LL - 100) << error;
    // Refused before a frame is made: nothing is published or left.
    EXPECT_TRUE(!fs::exists(dir_ / out) || fs::is_empty(dir_ / out)) << type;
    EXPECT_EQ(names_in(dir_ / "src"), std::vector<std::string>{"take.mp4"}) << type;
    if (std::string_view(type) != "video-to-seq") continue;
    const ProgramRun fits = run({"convert", "--type", type, "--input", "src/take.mp4",
                                 "--start-frame", largest, "--out-dir", "out"});
    ASSERT_EQ(fits.exit_code, 0) << fits.out << fits.err;
    std::vector<std::string> names = names_in(envelope(fits)["outputPath"].get<std::string>());
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "take_conv_" + largest + ".png");
    for (const std::string& name : names) EXPECT_EQ(name.find('-'), std::string::npos) << name;
    EXPECT_LE(std::stoll(names.back().substr(10)), 2147483647LL) << names.back();
  }
}

// A run refused once it has read its input (a frame number past the largest
// int, a colour space or layer the input lacks, a container it does not
// read) leaves no folder it made: not a new --out-dir with its parent, not
// the parent of an exact --output, not the default folder beside the input.
// A folder that was there before stays.
TEST_F(Convert, RefusedRunsLeaveNoFolderTheyMade) {
  fs::create_directories(dir_ / "src");
  fs::copy_file(clip(), dir_ / "src" / "take.mp4");
  ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=24 -frames:v 6 -c:v mpeg4 '" +
         (dir_ / "src" / "take.nut").string() + "'");
  ASSERT_EQ(std::system(("oiiotool --pattern constant:color=0.2,0.3,0.4 16x16 3 -d half -o '" +
                         (dir_ / "src" / "frame.exr").string() + "'")
                            .c_str()),
            0);
  const std::vector<std::string> sources = names_in(dir_ / "src");
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the start of the refusal
  };
  const std::vector<Case> cases = {
      {{"--type", "video-to-seq", "--input", "src/take.mp4", "--start-frame", "2147483647"},
       "--start-frame 값이 너무 큽니다."},
      {{"--type", "mov-to-aces", "--input", "src/take.mp4", "--start-frame", "2147483647"},
       "--start-frame 값이 너무 큽니다."},
      {{"--type", "aces-to-png", "--input", "src/frame.exr", "--in-space", "No Such Space"},
       "OCIO 설정에 선택한 색공간이 없습니다."},
      {{"--type", "exr-extract", "--input", "src/frame.exr", "--plane", "nosuch"},
       "요청한 EXR 레이어가 없습니다: nosuch"},
      {{"--input", "src/take.nut"}, "입력이 변환할 수 있는 미디어 형식이 아닙니다 (nut)"},
  };
  fs::create_directories(dir_ / "kept");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::vector<std::vector<std::string>> outputs = {
        {}, {"--out-dir", "new/deeper"}, {"--out-dir", "kept"}};
    for (const auto& output : outputs) {
      std::vector<std::string> args = {"convert"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.insert(args.end(), output.begin(), output.end());
      const ProgramRun r = run(args);
      EXPECT_EQ(r.exit_code, 1) << r.out;
      EXPECT_THAT(envelope(r)["error"]["message"].get<std::string>(), StartsWith(c.error));
      EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"kept", "src"}));
      EXPECT_EQ(names_in(dir_ / "src"), sources);
      EXPECT_TRUE(fs::is_directory(dir_ / "kept"));
      EXPECT_THAT(names_in(dir_ / "kept"), ::testing::IsEmpty());
    }
  }
  // A result folder named exactly: its new parent goes too.
  const ProgramRun exact = run({"convert", "--type", "video-to-seq", "--input", "src/take.mp4",
                                "--start-frame", "2147483647", "--output", "new/frames"});
  EXPECT_EQ(exact.exit_code, 1) << exact.out;
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"kept", "src"}));
}

// A layer's result name is cut like every other result's: at a character
// boundary to 255 bytes, the stem's start and the extension kept; two layers
// that make one name still refuse the file.
TEST_F(Convert, LongLayerNamesAreCutToAFileName) {
  const std::string ascii(251, 'a');
  std::string hangul;
  for (int i = 0; i < 84; ++i) hangul += "가";
  auto layered = [&](const fs::path& file, const std::string& first, const std::string& second) {
    const std::string names = first + ".R," + first + ".G," + first + ".B," + second + ".R," +
                              second + ".G," + second + ".B";
    ASSERT_EQ(std::system(("oiiotool --pattern constant:color=0.1,0.2,0.3,0.4,0.5,0.6 16x16 6 "
                           "--chnames '" +
                           names + "' -d half -o '" + file.string() + "'")
                              .c_str()),
              0);
  };
  layered(dir_ / "shot.exr", ascii, hangul);
  const ProgramRun cut = run({"convert", "--type", "exr-extract", "--input", "shot.exr",
                              "--extract-all", "--out-dir", "out"});
  ASSERT_EQ(cut.exit_code, 0) << cut.out << cut.err;
  const std::vector<std::string> names = names_in(envelope(cut)["outputPath"].get<std::string>());
  ASSERT_EQ(names.size(), 2u);
  for (const std::string& name : names) {
    EXPECT_LE(name.size(), 255u) << name;
    EXPECT_TRUE(name.starts_with("shot_")) << name;
    EXPECT_TRUE(name.ends_with(".png")) << name;
    EXPECT_TRUE(is_valid_utf8(name)) << name;
  }

  layered(dir_ / "twins.exr", ascii + "x", ascii + "y");
  const ProgramRun twins = run({"convert", "--type", "exr-extract", "--input", "twins.exr",
                                "--extract-all", "--out-dir", "out2"});
  EXPECT_EQ(twins.exit_code, 1);
  EXPECT_EQ(envelope(twins)["error"]["message"], "중복된 출력 파일 이름입니다.");
}

// Inputs are read only through the demuxers the program names; every
// container, bare stream and image format it converts is among them (bare
// streams without a length are counted), and audio alone says why.
TEST_F(Convert, EveryContainerAndImageFormatStillConverts) {
  const std::string source = "-f lavfi -i testsrc2=size=64x48:rate=24 -frames:v 6 ";
  struct Case {
    std::string input;  // made from the test pattern by ffmpeg, by its name
    std::string codec;  // of the input, and any other output options
    unsigned width = 64;
  };
  const std::vector<Case> clips = {
      {"a.mp4", "libx264 -pix_fmt yuv420p"},
      {"a.mov", "mpeg4"},
      {"a.mkv", "libx264 -pix_fmt yuv420p"},
      {"a.webm", "libvpx -deadline realtime"},
      {"a.avi", "mpeg4"},
      {"a.mxf", "mpeg2video -r 25"},
      {"a.ts", "mpeg2video"},
      {"a.gif", "gif"},
      {"a.flv", "flv"},
      {"a.ogv", "libtheora"},
      {"a.dv", "dvvideo -vf scale=720:576 -pix_fmt yuv420p -r 25", 720},
      {"a.y4m", "wrapped_avframe -pix_fmt yuv420p"},
      // An MPEG-1 elementary stream, whose length is read from its bit rate.
      {"es.mpg",
       "mpeg1video -frames:v 48 -g 6 -b:v 100k -minrate 100k -maxrate 100k -bufsize 100k "
       "-f mpeg1video"},
      // Elementary streams as their encoders write them by default, whose
      // bit-rate estimate of their length is wrong or missing.
      {"es1.mpg", "mpeg1video -f mpeg1video"},
      {"es2.m2v", "mpeg2video -f mpeg2video"},
      {"a.h264", "libx264 -pix_fmt yuv420p"},
      {"a.hevc", "libx265 -x265-params log-level=error"},
      {"a.apng", "apng"},
      // Named as animated PNGs nearly always are.
      {"anim.png", "apng -f apng"},
      // B-frames: the first picture comes after the first packet.
      {"x264.flv", "libx264 -pix_fmt yuv420p"},
  };
  for (const Case& c : clips)
    ffmpeg(source + "-c:v " + c.codec + " '" + (dir_ / c.input).string() + "'");
  struct Input {
    std::string type, path;
    unsigned width = 64;
  };
  std::vector<Input> inputs;
  for (const Case& c : clips) inputs.push_back({"video-to-mp4", c.input, c.width});
  for (const std::string extension : {"png", "jpg", "exr", "tga", "dpx", "tiff", "bmp"}) {
    fs::create_directories(dir_ / extension);
    ffmpeg(source + "'" + (dir_ / extension / ("f.%04d." + extension)).string() + "'");
    inputs.push_back({"seq-to-mp4", extension + "/f.0001." + extension});
  }
  for (const Input& input : inputs) {
    const std::string out = "out-" + fs::path(input.path).filename().string();
    const ProgramRun r =
        run({"convert", "--type", input.type, "--input", input.path, "--out-dir", out});
    ASSERT_EQ(r.exit_code, 0) << input.path << r.out << r.err;
    auto probe = probe_media(kTools, envelope(r)["outputPath"].get<std::string>(), {});
    ASSERT_TRUE(probe.ok()) << input.path << probe.error();
    EXPECT_EQ(probe->codec_name, "h264") << input.path;
    EXPECT_EQ(probe->width, input.width) << input.path;
  }

  // Audio alone: one text whatever the container.
  const std::string tone = "-f lavfi -i sine=duration=0.5 ";
  const std::vector<std::string> audio = {"a.wav", "a.flac", "a.mp3", "a.m4a", "a.oga"};
  for (const std::string& name : audio) ffmpeg(tone + "'" + (dir_ / name).string() + "'");
  std::vector<std::pair<std::string, std::string>> refusals;  // input, text
  for (const std::string& name : audio) refusals.emplace_back(name, "영상 스트림이 없습니다.");
  for (const auto& [name, text] : refusals) {
    const ProgramRun r =
        run({"convert", "--type", "video-to-mp4", "--input", name, "--out-dir", "refused-" + name});
    EXPECT_EQ(r.exit_code, 1) << name << r.out;
    EXPECT_EQ(envelope(r)["error"]["message"], text) << name << r.out;
  }
}

// The frames ffprobe decodes from the first picture stream of `file`.
std::uint64_t decoded_frames(const fs::path& file) {
  auto run = run_tool_with_limits(
      kTools.ffprobe,
      {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
       "stream=nb_read_frames", "-of", "default=nw=1:nk=1", file.string()},
      CancelFlag(), std::chrono::minutes(2), 4096);
  EXPECT_TRUE(run.ok()) << file << (run.ok() ? "" : run.error());
  if (!run.ok()) return 0;
  return parse_whole_number<std::uint64_t>(trim_unicode_whitespace(run->std_out)).value_or(0);
}

// A bare stream is as long as its frames whatever its encoder's rate
// control wrote, an input that cannot seek to its own start is read from
// it, and an animated PNG under a still's name is an animation: a whole
// file and a range give the frames ffmpeg decodes from them.
TEST_F(Convert, BareStreamsUnseekableStartsAndAnimationsGiveFfmpegsFrames) {
  const std::string source = "-f lavfi -i testsrc2=size=320x240:rate=25:duration=10 ";
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"es1.mpg", "-c:v mpeg1video -f mpeg1video"},
      {"es2.m2v", "-c:v mpeg2video -f mpeg2video"},
      {"v.flv", "-c:v libx264"},
      {"anim.png", "-c:v apng -plays 0 -f apng"},
  };
  for (const auto& [name, options] : inputs) {
    ffmpeg(source + options + " '" + (dir_ / name).string() + "'");
    const std::uint64_t frames = decoded_frames(dir_ / name);
    ASSERT_EQ(frames, 250u) << name;
    const ProgramRun inspect = run({"inspect", "--input", name});
    ASSERT_EQ(inspect.exit_code, 0) << name << inspect.out;
    // An FLV's container says 10.08 s: its first picture is shown 0.08 s in.
    EXPECT_NEAR(envelope(inspect)["media"]["duration"].get<double>(), 10.0, 0.1)
        << name << inspect.out;
    const struct {
      std::vector<std::string> range;
      std::uint64_t frames;
    } cases[] = {{{}, frames},
                 {{"--start", "3", "--end", "5"}, 50},
                 {{"--start", "0.02", "--end", "1.02"}, 25}};
    for (const auto& c : cases) {
      const std::string out = "out-" + name + (c.range.empty() ? "" : c.range[1]);
      std::vector<std::string> args = {"convert",   "--type", "video-to-mp4", "--input", name,
                                       "--out-dir", out};
      args.insert(args.end(), c.range.begin(), c.range.end());
      const ProgramRun r = run(args);
      ASSERT_EQ(r.exit_code, 0) << name << r.out << r.err;
      EXPECT_EQ(decoded_frames(envelope(r)["outputPath"].get<std::string>()), c.frames)
          << name << " " << c.range.size();
    }
  }
}

// The pictures of a video's first picture stream as 160×90 gray bytes, each
// as decoded and in the file's order; `before` and `after` go around its
// input.
std::string gray_pictures(const fs::path& video, std::vector<std::string> before = {},
                          const std::vector<std::string>& after = {}) {
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-v", "error"};
  args.insert(args.end(), before.begin(), before.end());
  args.insert(args.end(), {"-i", video.string(), "-map", "0:v:0"});
  args.insert(args.end(), after.begin(), after.end());
  args.insert(args.end(), {"-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  auto run = run_tool_with_limits(kTools.ffmpeg, args, CancelFlag(), std::chrono::minutes(2),
                                  std::size_t{64} << 20);
  EXPECT_TRUE(run.ok()) << video << (run.ok() ? "" : run.error());
  return run.ok() ? run->std_out : std::string();
}

constexpr std::size_t kBarCodedWidth = 160, kBarCodedPicture = 160 * 90;

// The frame indices gray pictures show as eight bars of 20 pixels along
// their top, least significant first (the sources below draw them).
std::vector<int> bar_coded_frames(const std::string& pixels) {
  std::vector<int> frames;
  for (std::size_t at = 0; at + kBarCodedPicture <= pixels.size(); at += kBarCodedPicture) {
    int index = 0;
    for (int bit = 0; bit < 8; ++bit)
      if (static_cast<unsigned char>(pixels[at + 8 * kBarCodedWidth + 10 + 20 * bit]) > 128)
        index |= 1 << bit;
    frames.push_back(index);
  }
  return frames;
}

// The largest mean difference, picture by picture, between the rows from
// `first_row` down of two equally long runs of gray pictures.
double largest_difference_below(const std::string& a, const std::string& b, std::size_t first_row) {
  double largest = a.size() == b.size() ? 0 : INFINITY;
  for (std::size_t at = 0; a.size() == b.size() && at < a.size(); at += kBarCodedPicture) {
    double sum = 0;
    for (std::size_t i = first_row * kBarCodedWidth; i < kBarCodedPicture; ++i)
      sum += std::abs(int(static_cast<unsigned char>(a[at + i])) -
                      int(static_cast<unsigned char>(b[at + i])));
    largest = std::max(largest, sum / double(kBarCodedPicture - first_row * kBarCodedWidth));
  }
  return largest;
}

// The start and length of each kind of stream in `file`, in seconds.
std::map<std::string, std::pair<double, double>> stream_times(const fs::path& file) {
  auto streams =
      run_tool_with_limits(kTools.ffprobe,
                           {"-v", "error", "-show_entries", "stream=codec_type,start_time,duration",
                            "-of", "json", file.string()},
                           CancelFlag(), std::chrono::minutes(1), 65536);
  EXPECT_TRUE(streams.ok()) << file;
  std::map<std::string, std::pair<double, double>> times;
  if (!streams.ok()) return times;
  const Json report = Json::parse(streams->std_out);
  for (const Json& s : report["streams"])
    times[s["codec_type"]] = {std::stod(s.value("start_time", "nan")),
                              std::stod(s.value("duration", "nan"))};
  return times;
}

const std::string kBarCodedPictures =
    "-f lavfi -i \"color=black:size=160x90:rate=25:duration=10,format=gray,"
    "geq=lum='if(mod(floor(N/pow(2,floor(X/20))),2),235,16)'\" ";
const std::string kBarCodedClip = kBarCodedPictures +
                                  "-f lavfi -i sine=duration=10:sample_rate=48000 "
                                  "-c:v libx264 -pix_fmt yuv420p -c:a aac ";

// A range keeps the frames ffmpeg's own input seek of it gives, the first
// once and the last kept, whether the start falls on a frame or between two
// and whether the pictures start with their sound or after it (as screen
// recorders write them), and its sound is as long as its pictures.
TEST_F(Convert, RangesKeepTheFramesOfFfmpegsOwnSeek) {
  const std::string late = "-itsoffset 0.04 ";  // the pictures 40 ms after the sound
  for (const auto& [name, options] : std::vector<std::pair<std::string, std::string>>{
           {"a.mp4", ""}, {"a.mov", ""}, {"late.mkv", late}, {"late.flv", late}})
    ffmpeg(options + kBarCodedClip + "'" + (dir_ / name).string() + "'");

  const std::vector<std::string> h264 = {"--type", "video-to-mp4"};
  const std::vector<std::string> h265 = {"--type", "video-to-mp4", "--video-codec", "h265"};
  const std::vector<std::string> prores = {"--type", "video-to-mp4", "--format", "mov"};
  const std::vector<std::string> burn_ins = {"--type", "video-to-mp4", "--timecode", "--frame-num"};
  const std::vector<std::string> gif = {"--type", "clip-to-gif", "--gif-fps",
                                        "25",     "--gif-width", "original"};
  const struct {
    std::string input, start, end;
    std::vector<std::vector<std::string>> shapes;
  } cases[] = {
      {"a.mp4", "3", "5", {h264, h265, prores}},
      {"a.mp4", "7.3", "9.1", {h264, h265, prores, burn_ins}},
      {"a.mp4", "0.5", "2", {h264}},  // near the start: cut from the decoded frames
      {"a.mov", "3", "5", {h264, h265, prores}},
      {"late.mkv", "0", "2", {h264}},  // from the start: no seek
      {"late.mkv", "3", "5", {h264, h265, prores, gif}},
      {"late.flv", "3", "5", {h264, h265, prores}},
  };
  int run_number = 0;
  for (const auto& c : cases) {
    const std::vector<std::string> seek = {"-ss", c.start, "-to", c.end};
    const std::vector<int> own = bar_coded_frames(gray_pictures(dir_ / c.input, seek));
    ASSERT_GE(own.size(), 2u) << c.input;
    for (const auto& shape : c.shapes) {
      const std::string what = c.input + " " + c.start + "-" + c.end + " " + shape.back();
      std::vector<std::string> args = {
          "convert", "--input",   c.input,
          "--start", c.start,     "--end",
          c.end,     "--out-dir", "out" + std::to_string(++run_number)};
      args.insert(args.end(), shape.begin(), shape.end());
      const ProgramRun r = run(args);
      ASSERT_EQ(r.exit_code, 0) << what << r.out << r.err;
      const fs::path made = envelope(r)["outputPath"].get<std::string>();
      const std::string pictures = gray_pictures(made);
      // Each picture, the first, second and last among them.
      EXPECT_EQ(bar_coded_frames(pictures), own) << what;
      // Each picture's burnt-in frame number and timecode are those drawn on
      // the same picture of the seek's own cut.
      if (shape == burn_ins) {
        const std::string drawn = fmt::format(
            "{}",
            fmt::join(build_burn_in_filters(std::nullopt, 90,
                                            {.show_timecode = true, .show_frame_number = true}),
                      ","));
        EXPECT_LT(largest_difference_below(pictures,
                                           gray_pictures(dir_ / c.input, seek, {"-vf", drawn}), 40),
                  8)
            << what;
      }
      if (shape == gif) continue;
      // The sound starts with the pictures and lasts as long, within one
      // of its frames (1024 samples).
      auto times = stream_times(made);
      ASSERT_EQ(times.size(), 2u) << what;
      constexpr double kSoundFrame = 1024.0 / 48000;
      EXPECT_NEAR(times["audio"].first, times["video"].first, kSoundFrame) << what;
      EXPECT_NEAR(times["audio"].second, times["video"].second, kSoundFrame) << what;
      EXPECT_NEAR(times["video"].second, own.size() / 25.0, 0.001) << what;
    }
  }
}

// Pictures that start well after their sound (half a second) keep their
// time, the first held until then: moved to zero, they would run ahead of
// the sound. Each picture shows at its own time within one frame.
TEST_F(Convert, PicturesLongAfterTheirSoundStayInStep) {
  ffmpeg("-itsoffset 0.5 " + kBarCodedClip + "'" + (dir_ / "late.mkv").string() + "'");
  const double first_picture = stream_times(dir_ / "late.mkv")["video"].first;
  ASSERT_GT(first_picture, 0.5);
  const struct { std::string start, end; } ranges[] = {{"0", "10"}, {"0.2", "2"}};
  for (const auto& range : ranges) {
    const ProgramRun r = run({"convert", "--input", "late.mkv", "--start", range.start, "--end",
                              range.end, "--out-dir", "out" + range.start});
    ASSERT_EQ(r.exit_code, 0) << range.start << r.out << r.err;
    const std::vector<int> frames =
        bar_coded_frames(gray_pictures(envelope(r)["outputPath"].get<std::string>()));
    const auto second = std::find(frames.begin(), frames.end(), 1);
    ASSERT_NE(second, frames.end()) << range.start;
    EXPECT_NEAR((second - frames.begin()) / 25.0, first_picture + 1 / 25.0 - std::stod(range.start),
                1 / 25.0)
        << range.start;
  }
}

// A still whose probe gives no picture size (a truncated PNG) is refused
// before any work, naming the file and its format; an animated WebP, which
// no tool here decodes, is refused as such, naming the file, alone or as
// the frames of a sequence.
TEST_F(Convert, StillsWithoutAPictureSizeAreRefusedBeforeAnyWork) {
  ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=24 -frames:v 1 '" + (dir_ / "whole.png").string() +
         "'");
  testing::write_file(dir_ / "cut.png", testing::read_file(dir_ / "whole.png").substr(0, 300));
  ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=24 -frames:v 6 -c:v libwebp_anim -loop 0 '" +
         (dir_ / "moving.webp").string() + "'");
  fs::create_directories(dir_ / "webp");
  for (const char* frame : {"f.0001.webp", "f.0002.webp"})
    fs::copy_file(dir_ / "moving.webp", dir_ / "webp" / frame);
  const struct {
    std::string type, input, error;
  } cases[] = {
      {"video-to-mp4", "cut.png",
       "이미지 크기를 확인할 수 없습니다 (png): " + (dir_ / "cut.png").string()},
      {"video-to-mp4", "moving.webp",
       "애니메이션 WebP는 지원하지 않습니다: " + (dir_ / "moving.webp").string()},
      {"seq-to-mp4", "webp/f.0001.webp",
       "애니메이션 WebP는 지원하지 않습니다: " + (dir_ / "webp/f.0001.webp").string()},
  };
  for (const auto& c : cases) {
    const ProgramRun r = run({"convert", "--type", c.type, "--input", c.input, "--out-dir", "out"});
    EXPECT_EQ(r.exit_code, 1) << c.input << r.out;
    EXPECT_EQ(envelope(r)["error"]["message"], c.error) << c.input << r.out;
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("[PROGRESS]"))) << c.input;
    EXPECT_TRUE(!fs::exists(dir_ / "out") || fs::is_empty(dir_ / "out")) << c.input;
  }
}

// ffmpeg cuts a frame path at 1023 bytes without a word, which would put a
// frame on a prefix of the output folder's path. Every shape that writes
// frames or several files either makes its whole result or is refused
// before any work, and a file of the user where such a cut lands stays as
// it was.
TEST_F(Convert, NoToolIsHandedAPathLongerThanItHolds) {
  ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 5 -pix_fmt yuv420p '" +
         (dir_ / "clip.mp4").string() + "'");
  fs::create_directories(dir_ / "exr");
  for (const char* frame : {"f.1001.exr", "f.1002.exr"})
    ASSERT_EQ(std::system(("oiiotool --pattern constant:color=0.18,0.18,0.18,1 16x16 4 -d half "
                           "-o '" +
                           (dir_ / "exr" / frame).string() + "'")
                              .c_str()),
              0);
  struct Shape {
    std::vector<std::string> args;
    bool frames;  // ffmpeg writes numbered frames for it
  };
  const std::string clip = (dir_ / "clip.mp4").string();
  const std::vector<Shape> shapes = {
      {{"convert", "--type", "video-to-seq", "--output-format", "png", "--input", clip}, true},
      {{"convert", "--type", "video-to-seq", "--output-format", "jpg", "--input", clip}, true},
      {{"convert", "--type", "video-to-seq", "--output-format", "exr", "--input", clip}, true},
      {{"convert", "--type", "mov-to-aces", "--input", clip}, true},
      {{"convert", "--type", "aces-to-png", "--input", "exr"}, false},
      {{"convert", "--type", "exr-extract", "--input", "exr/f.1001.exr", "--extract-all"}, false},
      {{"scenes", "--input", clip}, false},
      {{"grid", "--input", clip, "--cols", "1", "--rows", "1"}, false},
  };
  // An output folder of exactly `bytes` bytes, one per shape, its parents
  // made; the user's file goes where a 1023-byte cut of a path below it
  // would land, when that is inside the folder's own path.
  const std::string user_bytes = "the user's own file\n";
  std::vector<fs::path> user_files;
  std::vector<std::string> outs;
  auto output_folder = [&](std::size_t bytes, std::size_t shape) {
    std::string path = (dir_ / ("deep" + std::to_string(bytes))).string();
    while (bytes - path.size() > 201) path += "/" + std::string(199, 'd');
    path += "/" + std::string(bytes - path.size() - 1, static_cast<char>('a' + shape));
    EXPECT_EQ(path.size(), bytes);
    fs::create_directories(fs::path(path).parent_path());
    if (path.size() > 1023 && path[1022] != '/' && path[1023] != '/') {
      const fs::path cut = path.substr(0, 1023);
      testing::write_file(cut, user_bytes);
      user_files.push_back(cut);
    }
    return fs::path(path);
  };
  auto user_files_kept = [&] {
    for (const fs::path& file : user_files)
      if (testing::read_file(file) != user_bytes) return false;
    return true;
  };
  for (std::size_t bytes : {900, 1000, 1100, 2000, 4000}) {
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      const fs::path out = output_folder(bytes, i);
      outs.push_back(out.string() + "/");
      std::vector<std::string> args = shapes[i].args;
      args.insert(args.end(), {"--out-dir", out.string()});
      const ProgramRun r = run(args);
      const std::string what =
          args[0] + " shape " + std::to_string(i) + " at " + std::to_string(bytes);
      const Json result = envelope(r);
      if (r.exit_code == 0) {
        // One result arrives as a file, several as one folder.
        const fs::path made = result["outputPath"].get<std::string>();
        EXPECT_EQ(made.parent_path(), out) << what;
        EXPECT_TRUE(fs::is_regular_file(made) || (fs::is_directory(made) && !fs::is_empty(made)))
            << what;
      } else {
        EXPECT_EQ(r.exit_code, 1) << what << r.out;
        EXPECT_EQ(result["error"]["message"],
                  "출력 경로가 너무 길어 결과 파일 이름을 담을 수 없습니다: " + out.string())
            << what;
        EXPECT_THAT(r.err, ::testing::Not(HasSubstr("[PROGRESS]"))) << what;
        EXPECT_FALSE(fs::exists(out)) << what;
      }
      // The limit is what the tools hold: frames fit well below 1023
      // bytes, every other result well beyond.
      if (bytes == 900 || (bytes == 2000 && !shapes[i].frames)) {
        EXPECT_EQ(r.exit_code, 0) << what << r.out << r.err;
      }
      EXPECT_TRUE(user_files_kept()) << what;
    }
    // Nothing but the results and the user's files below the tree.
    const fs::path tree = dir_ / ("deep" + std::to_string(bytes));
    EXPECT_TRUE(no_hidden_work_left(tree)) << bytes;
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
      if (!e.is_regular_file()) continue;
      const std::string path = e.path().string();
      const bool in_result = std::any_of(
          outs.begin(), outs.end(), [&](const std::string& out) { return path.starts_with(out); });
      EXPECT_TRUE(in_result ||
                  std::find(user_files.begin(), user_files.end(), e.path()) != user_files.end())
          << path.size();
    }
  }
  EXPECT_FALSE(user_files.empty());
}

// Frames in a folder whose path is longer than ffmpeg's pattern buffer
// (1024 bytes) are read all the same, every one of them.
TEST_F(Convert, FramesInADeepFolderAreAllRead) {
  for (const std::size_t length : {1000u, 1015u, 1100u}) {
    fs::path folder = dir_ / ("deep" + std::to_string(length));
    while (folder.native().size() < length) {
      const std::size_t room = length - folder.native().size() - 1;
      folder /= std::string(std::min<std::size_t>(room == 0 ? 1 : room, 200), 'd');
    }
    ASSERT_EQ(folder.native().size(), length);
    // Made in a short folder: ffmpeg could not name them in the deep one.
    const fs::path made = dir_ / ("frames" + std::to_string(length));
    fs::create_directories(made);
    ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=24 -frames:v 24 -start_number 1 '" +
           (made / "f.%04d.png").string() + "'");
    fs::create_directories(folder.parent_path());
    fs::rename(made, folder);
    const std::string out = "out" + std::to_string(length);
    const ProgramRun converted =
        run({"convert", "--type", "seq-to-mp4", "--input", (folder / "f.0001.png").string(),
             "--out-dir", out, "--fps", "24"});
    ASSERT_EQ(converted.exit_code, 0) << length << converted.out << converted.err;
    auto probe = probe_media(kTools, envelope(converted)["outputPath"].get<std::string>(), {});
    ASSERT_TRUE(probe.ok()) << probe.error();
    EXPECT_NEAR(probe->duration, 1.0, 0.1) << length;
  }
}

// A sequence is what the chosen folder holds: links are followed to their
// files, never to the listing of the folder they point into; an entry that
// is no regular file is refused before anything is made.
TEST_F(Convert, SequenceFramesAreTheChosenFolderEntries) {
  fs::create_directories(dir_ / "real");
  ffmpeg("-f lavfi -i testsrc2=size=96x64:rate=24 -frames:v 12 -start_number 1001 '" +
         (dir_ / "real" / "shot.%04d.png").string() + "'");
  fs::create_directories(dir_ / "links");
  for (int n = 1001; n <= 1003; ++n) {
    const std::string name = "shot." + std::to_string(n) + ".png";
    fs::create_symlink(dir_ / "real" / name, dir_ / "links" / name);
  }
  const ProgramRun linked = run({"convert", "--type", "seq-to-mp4", "--input",
                                 "links/shot.1001.png", "--out-dir", "out", "--fps", "3"});
  ASSERT_EQ(linked.exit_code, 0) << linked.out << linked.err;
  auto probe = probe_media(kTools, envelope(linked)["outputPath"].get<std::string>(), {});
  ASSERT_TRUE(probe.ok()) << probe.error();
  EXPECT_NEAR(probe->duration, 1.0, 0.2);  // three frames at 3 per second, not twelve

  fs::create_directories(dir_ / "piped");
  for (int n = 1001; n <= 1002; ++n) {
    const std::string name = "shot." + std::to_string(n) + ".png";
    fs::copy_file(dir_ / "real" / name, dir_ / "piped" / name);
  }
  ASSERT_EQ(::mkfifo((dir_ / "piped" / "shot.1003.png").c_str(), 0600), 0);
  for (const std::string type : {"seq-to-mp4", "video-to-mp4"}) {
    const ProgramRun piped = run(
        {"convert", "--type", type, "--input", "piped/shot.1001.png", "--out-dir", "out-" + type});
    EXPECT_EQ(piped.exit_code, 1) << type;
    EXPECT_EQ(envelope(piped)["error"]["message"],
              "입력이 일반 파일이 아닙니다: " + (dir_ / "piped" / "shot.1003.png").string())
        << type;
    EXPECT_FALSE(fs::exists(dir_ / ("out-" + type))) << type;
  }
}

// A pipe or a device among the frames of a folder would leave a hole in the
// result's frame numbers: it is refused before anything is made.
TEST_F(Convert, FramesFolderWithAPipeOrADeviceIsRefused) {
  for (const char* folder : {"piped", "device"}) {
    fs::create_directories(dir_ / folder);
    ASSERT_EQ(std::system(("oiiotool --pattern constant:color=0.18,0.18,0.18,1 16x16 4 -d half "
                           "-o '" +
                           (dir_ / folder / "f.1001.exr").string() + "'")
                              .c_str()),
              0);
  }
  ASSERT_EQ(::mkfifo((dir_ / "piped" / "f.1002.exr").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", dir_ / "device" / "f.1002.exr");
  for (const std::string type : {"aces-to-png", "exr-extract"}) {
    for (const std::string folder : {"piped", "device"}) {
      std::vector<std::string> args = {"convert", "--type",    type, "--input",
                                       folder,    "--out-dir", "out"};
      if (type == "exr-extract") args.push_back("--extract-all");
      const ProgramRun r = run(args);
      EXPECT_EQ(r.exit_code, 1) << type << " " << folder << r.out;
      EXPECT_EQ(envelope(r)["error"]["message"],
                "입력이 일반 파일이 아닙니다: " + (dir_ / folder / "f.1002.exr").string())
          << type << " " << folder;
      EXPECT_FALSE(fs::exists(dir_ / "out")) << type << " " << folder;
    }
  }
}

// A frame that cannot be read as its format (empty, as a failed render
// leaves it; another format's bytes; larger than ffmpeg reads as one frame)
// fails its sequence before any work, naming the frame: a shorter video
// without it is never made and called whole.
TEST_F(Convert, ASequenceWithAnUnreadableFrameIsRefusedBeforeAnyWork) {
  fs::create_directories(dir_ / "made");
  ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=24 -frames:v 100 -start_number 1 '" +
         (dir_ / "made" / "f_%04d.png").string() + "'");
  const struct {
    std::string name;
    std::string frame;
    std::function<void(const fs::path&)> spoil;
    std::string error;
  } cases[] = {
      {"empty", "f_0097.png", [](const fs::path& f) { testing::write_file(f, ""); },
       "시퀀스 프레임이 비어 있습니다: "},
      {"another format", "f_0050.png",
       [](const fs::path& f) { testing::write_file(f, "#EXTM3U\n#EXTINF:1.0,\n/x/a.ts\n"); },
       "입력이 변환할 수 있는 미디어 형식이 아닙니다 (png): "},
      // Sparse: no disk is taken.
      {"too large", "f_0003.png",
       [](const fs::path& f) { ASSERT_EQ(::truncate(f.c_str(), 2147483584), 0); },
       "시퀀스 프레임이 너무 큽니다 (2147483584 바이트, 한 프레임은 2147483583 바이트까지 읽을 "
       "수 있습니다): "},
  };
  for (const auto& c : cases) {
    const fs::path folder = dir_ / c.name;
    fs::create_directories(folder);
    for (const auto& frame : fs::directory_iterator(dir_ / "made"))
      fs::copy_file(frame.path(), folder / frame.path().filename());
    c.spoil(folder / c.frame);
    const ProgramRun r = run({"convert", "--type", "seq-to-mp4", "--input",
                              (folder / "f_0001.png").string(), "--out-dir", "out"});
    EXPECT_EQ(r.exit_code, 1) << c.name << r.out;
    EXPECT_EQ(envelope(r)["error"]["message"], c.error + (folder / c.frame).string()) << c.name;
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("[PROGRESS]"))) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "out")) << c.name;
  }
}

// A frame whose writer was killed (cut to half its bytes) begins as a
// whole one does; wherever it lies in a sequence of any frame format, the
// run is refused naming it before any work, and nothing is made.
TEST_F(Convert, AHalfWrittenFrameOfAnyFormatIsRefusedNamingIt) {
  const std::vector<std::string> formats = {"png", "jpg", "exr", "tga", "dpx", "tiff", "bmp"};
  for (const std::string& format : formats) {
    fs::create_directories(dir_ / "made" / format);
    ffmpeg("-f lavfi -i testsrc2=size=64x36:rate=24 -frames:v 10 -start_number 1 '" +
           (dir_ / "made" / format / ("f.%04d." + format)).string() + "'");
  }
  for (const std::string& format : formats) {
    for (const std::string number : {"0001", "0005", "0010"}) {
      const std::string name = format + "-" + number;
      const fs::path folder = dir_ / name;
      fs::copy(dir_ / "made" / format, folder);
      const fs::path frame = folder / ("f." + number + "." + format);
      ASSERT_EQ(::truncate(frame.c_str(), static_cast<off_t>(fs::file_size(frame) / 2)), 0);
      const ProgramRun r =
          run({"convert", "--type", "seq-to-mp4", "--input",
               (folder / ("f.0001." + format)).string(), "--out-dir", "out-" + name});
      EXPECT_EQ(r.exit_code, 1) << name << r.out;
      EXPECT_EQ(
          envelope(r)["error"]["message"],
          "시퀀스 프레임이 손상되었습니다 (파일이 끝까지 기록되지 않았습니다): " + frame.string())
          << name;
      EXPECT_THAT(r.err, ::testing::Not(HasSubstr("[PROGRESS]"))) << name;
      EXPECT_FALSE(fs::exists(dir_ / ("out-" + name))) << name;
    }
  }
  EXPECT_TRUE(no_hidden_work_left(dir_.path()));

  // A frame whole in its structure whose picture data does not decode
  // fails the encode, naming the frame: nothing is published.
  fs::copy(dir_ / "made" / "png", dir_ / "garbled");
  const fs::path garbled = dir_ / "garbled" / "f.0005.png";
  std::string bytes = testing::read_file(garbled);
  for (std::size_t at = bytes.size() / 2; at < bytes.size() / 2 + 64; ++at) bytes[at] ^= 0x5a;
  testing::write_file(garbled, bytes);
  const ProgramRun r =
      run({"convert", "--type", "seq-to-mp4", "--input", (dir_ / "garbled" / "f.0001.png").string(),
           "--out-dir", "out-garbled"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(envelope(r)["error"]["message"], "이미지를 읽을 수 없습니다: " + garbled.string());
  EXPECT_FALSE(fs::exists(dir_ / "out-garbled"));
  EXPECT_TRUE(no_hidden_work_left(dir_.path()));
}

// An EXR of its full size whose blocks are not its picture, scan lines or
// tiles: its second half left zero (what a copy that sets the size first
// leaves when it stops) is refused by its blocks' own heads, naming it, as
// a frame of a sequence and as a still; 200 scrambled bytes inside one
// block's compressed data, which no head shows, fail the encode by the
// decoder's complaint, naming the frame, the first as any other. The
// colour tools refuse both. Nothing is made.
TEST_F(Convert, AnExrWhoseBlocksDoNotDecodeIsRefusedNamingIt) {
  const struct {
    std::string name;
    bool tiled;
    void (*spoil)(std::string&);
    bool by_its_blocks;  // refused before any work, else by the decoder
    std::string frame = "f.0005.exr";
  } cases[] = {
      {"lines-zeros", false, testing::zero_second_half, true},
      {"tiles-zeros", true, testing::zero_second_half, true},
      {"lines-scrambled", false, testing::scramble_a_block, false},
      {"tiles-scrambled", true, testing::scramble_a_block, false},
      {"first-scrambled", false, testing::scramble_a_block, false, "f.0001.exr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / c.name;
    testing::make_exr_frames(folder, c.tiled);
    const fs::path frame = folder / c.frame;
    std::string bytes = testing::read_file(frame);
    c.spoil(bytes);
    testing::write_file(frame, bytes);
    const fs::path still = dir_ / (c.name + ".exr");
    fs::copy_file(frame, still);

    const ProgramRun sequence =
        run({"convert", "--type", "seq-to-mp4", "--input", (folder / "f.0001.exr").string(),
             "--out-dir", "out-" + c.name});
    EXPECT_EQ(sequence.exit_code, 1) << sequence.out;
    const std::string text = envelope(sequence)["error"]["message"];
    if (c.by_its_blocks) {
      EXPECT_EQ(text, "시퀀스 프레임이 손상되었습니다 (파일이 끝까지 기록되지 않았습니다): " +
                          frame.string());
      EXPECT_THAT(sequence.err, ::testing::Not(HasSubstr("[PROGRESS]")));
    } else {
      EXPECT_EQ(text, "이미지를 읽을 수 없습니다: " + frame.string());
    }
    const ProgramRun as_still = run({"convert", "--type", "video-to-mp4", "--input", still.string(),
                                     "--out-dir", "still-" + c.name});
    EXPECT_EQ(as_still.exit_code, 1) << as_still.out;
    EXPECT_EQ(envelope(as_still)["error"]["message"],
              "이미지를 읽을 수 없습니다: " + still.string());
    const ProgramRun aces = run({"convert", "--type", "aces-to-png", "--input", folder.string(),
                                 "--out-dir", "aces-" + c.name});
    EXPECT_EQ(aces.exit_code, 1) << aces.out;
    if (c.by_its_blocks) {
      EXPECT_THAT(envelope(aces)["error"]["message"].get<std::string>(), HasSubstr(frame.string()));
    }
    for (const std::string out : {"out-", "still-", "aces-"})
      EXPECT_FALSE(fs::exists(dir_ / (out + c.name))) << out;
  }
  EXPECT_TRUE(no_hidden_work_left(dir_.path()));
}

// Whole pictures with what their writers add pass as the frames of a
// sequence and as a still (testing::kPicturesWithExtras).
TEST_F(Convert, WholePicturesWithWhatWritersAddConvertAsFramesAndStills) {
  for (const std::string& kind : testing::kPicturesWithExtras) {
    SCOPED_TRACE(kind);
    const fs::path first = testing::make_frames_with_extras(dir_ / kind, kind);
    const ProgramRun sequence = run(
        {"convert", "--type", "seq-to-mp4", "--input", first.string(), "--out-dir", "out-" + kind});
    EXPECT_EQ(sequence.exit_code, 0) << sequence.out << sequence.err;
    const ProgramRun still = run({"convert", "--type", "video-to-mp4", "--input", first.string(),
                                  "--out-dir", "still-" + kind});
    EXPECT_EQ(still.exit_code, 0) << still.out << still.err;
  }
}

// A JPEG whose decoder says at error level that it could not parse an
// application segment or an EXIF block decodes whole: it converts as a
// frame of a sequence and as a still. One cut short or scrambled is still
// refused, naming it.
TEST_F(Convert, JpegsWithASegmentTheDecoderCannotParseConvertAndDamagedOnesAreRefused) {
  for (const std::string kind : {"empty-app", "bad-exif", "cut", "scrambled"}) {
    SCOPED_TRACE(kind);
    const fs::path frame = testing::make_jpeg_frames(dir_ / kind, kind);
    const fs::path alone = dir_ / (kind + ".jpg");
    fs::copy_file(frame, alone);
    const ProgramRun sequence = run(
        {"convert", "--type", "seq-to-mp4", "--input", frame.string(), "--out-dir", "seq-" + kind});
    const ProgramRun still = run({"convert", "--type", "video-to-mp4", "--input", alone.string(),
                                  "--out-dir", "still-" + kind});
    if (kind == "empty-app" || kind == "bad-exif") {
      EXPECT_EQ(sequence.exit_code, 0) << sequence.out;
      EXPECT_EQ(still.exit_code, 0) << still.out;
      continue;
    }
    EXPECT_EQ(sequence.exit_code, 1) << sequence.out;
    // By its structure before any work, or by its decoder's complaint.
    EXPECT_THAT(
        envelope(sequence)["error"]["message"].get<std::string>(),
        ::testing::AnyOf(damaged_frame_text(frame),
                         "이미지를 읽을 수 없습니다: " + (dir_ / kind / "f.%04d.jpg").string()));
    EXPECT_EQ(envelope(still)["error"]["message"], "이미지를 읽을 수 없습니다: " + alone.string());
    for (const std::string out : {"seq-", "still-"}) EXPECT_FALSE(fs::exists(dir_ / (out + kind)));
  }
  EXPECT_TRUE(no_hidden_work_left(dir_.path()));
}

// Renders whose decoder remarks on the channels it leaves out (passes, a
// depth Z, a second view, chroma) convert on every road: as a still, as a
// two-frame sequence and through ACES to PNG, scan lines and tiles.
TEST_F(Convert, RendersWithPassesDepthViewsAndChromaConvertOnEveryRoad) {
  for (const auto& [shape, options] : testing::kRenderShapes) {
    for (const bool tiled : {false, true}) {
      if (tiled && shape != "rgbaz" && shape != "passes") continue;
      const std::string name = shape + (tiled ? "-tiles" : "-lines");
      SCOPED_TRACE(name);
      const fs::path folder = dir_ / name;
      testing::make_render_frames(folder, options, "zip", tiled);
      const std::string first = (folder / "f.0001.exr").string();
      const ProgramRun still = run(
          {"convert", "--type", "video-to-mp4", "--input", first, "--out-dir", "still-" + name});
      EXPECT_EQ(still.exit_code, 0) << still.out;
      const ProgramRun sequence =
          run({"convert", "--type", "seq-to-mp4", "--input", first, "--out-dir", "seq-" + name});
      EXPECT_EQ(sequence.exit_code, 0) << sequence.out;
      const ProgramRun aces = run({"convert", "--type", "aces-to-png", "--input", folder.string(),
                                   "--out-dir", "aces-" + name});
      EXPECT_EQ(aces.exit_code, 0) << aces.out;
    }
  }
}

// Renders whose channels ffmpeg's decoder refuses convert on every road,
// read by oiiotool first: grey with a depth, grey with alpha and depth,
// half colours with a float alpha, colours of two pixel types. One run a
// road for all of them.
TEST_F(Convert, GreyWithDepthAndColoursOfTwoPixelTypesConvertOnEveryRoad) {
  const struct {
    std::string name, shape, types;
  } shapes[] = {
      {"grey-depth", "--ch R --chnames Y --pattern constant:color=0.5 W 1 --chnames Z --chappend",
       "-d half"},
      {"grey-alpha-depth",
       "--ch R,G --chnames Y,A --pattern constant:color=0.5 W 1 --chnames Z --chappend", "-d half"},
      {"float-alpha", "--pattern constant:color=1 W 1 --chnames A --chappend",
       "-d half -d A=float"},
      {"float-red", "", "-d half -d R=float"},
  };
  std::vector<std::string> stills = {"convert", "--type", "video-to-mp4", "--out-dir", "stills"};
  std::vector<std::string> sequences = {"convert", "--type", "seq-to-mp4", "--out-dir", "seqs"};
  const fs::path aces = dir_ / "aces-in";
  fs::create_directories(aces);
  for (const auto& [name, shape, types] : shapes) {
    const fs::path folder = dir_ / name;
    testing::make_render_frames(folder, shape, "zip", false, types);
    const fs::path first = folder / "f.0001.exr";
    auto header = exr_header(first);
    ASSERT_TRUE(header.ok()) << header.error();
    EXPECT_FALSE(ffmpeg_reads_exr(*header)) << name;
    sequences.insert(sequences.end(), {"--input", first.string()});
    const fs::path alone = dir_ / (name + ".exr");
    fs::copy_file(first, alone);
    stills.insert(stills.end(), {"--input", alone.string()});
    fs::copy_file(first, aces / (name + ".exr"));
  }
  const auto outputs = [&](const ProgramRun& r) {
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const Json files = envelope(r)["outputFiles"];
    return files.is_array() ? files.size() : 0;
  };
  EXPECT_EQ(outputs(run(stills)), std::size(shapes) + 1);  // and the batch's report
  EXPECT_EQ(outputs(run(sequences)), std::size(shapes) + 1);
  const ProgramRun colour =
      run({"convert", "--type", "aces-to-png", "--input", aces.string(), "--out-dir", "aces"});
  EXPECT_EQ(colour.exit_code, 0) << colour.out;
  EXPECT_TRUE(no_hidden_work_left(dir_.path()));
}

// A deep EXR and one whose channels hold no picture (one green channel, a
// pass and a depth) are refused on convert and in a grid saying what they
// are, naming them, before any work.
TEST_F(Convert, DeepAndPictureLessExrsAreRefusedSayingWhatTheyAre) {
  const struct {
    std::string name, command, text;
  } cases[] = {
      {"deep", "--pattern constant:color=0.5,0.5,0.5,1,1 16x16 5 --chnames R,G,B,A,Z --deepen",
       "딥(deep) EXR은 변환할 수 없습니다: "},
      {"green", "--pattern constant:color=0.5 16x16 1 --chnames G -d half",
       "EXR에 그림 채널(R, G, B 또는 Y)이 없어 변환할 수 없습니다 (G): "},
      {"pass-depth",
       "--pattern constant:color=0.5,0.4,0.3 16x16 3 --chnames diffuse.R,diffuse.G,depth.Z",
       "EXR에 그림 채널(R, G, B 또는 Y)이 없어 변환할 수 없습니다 (depth.Z, diffuse.G, "
       "diffuse.R): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / (c.name + ".exr");
    testing::run_command("oiiotool " + c.command + " -o '" + file.string() + "'");
    const ProgramRun still =
        run({"convert", "--input", file.string(), "--out-dir", "still-" + c.name});
    EXPECT_EQ(still.exit_code, 1) << still.out;
    EXPECT_EQ(envelope(still)["error"]["message"], c.text + file.string());
    const ProgramRun grid = run({"grid", "--input", file.string(), "--input", clip().string(),
                                 "--out-dir", "grid-" + c.name});
    EXPECT_EQ(grid.exit_code, 1) << grid.out;
    EXPECT_EQ(envelope(grid)["error"]["message"], c.text + file.string());
    for (const std::string out : {"still-", "grid-"})
      EXPECT_FALSE(fs::exists(dir_ / (out + c.name)));
  }
  EXPECT_TRUE(no_hidden_work_left(dir_.path()));
}

// 200 scrambled bytes inside one chunk's B44, B44A or DWAB data, which the
// video decoder reads without a word, are refused before any work, naming
// the frame, as a frame of a sequence and as a still.
TEST_F(Convert, ScrambledB44AndDwaDataIsRefusedNamingTheFrame) {
  for (const std::string compression : {"b44", "b44a", "dwab"}) {
    for (const bool tiled : {false, true}) {
      const std::string name = compression + (tiled ? "-tiles" : "-lines");
      SCOPED_TRACE(name);
      const fs::path folder = dir_ / name;
      testing::make_render_frames(folder, testing::kRenderShapes.front().second, compression,
                                  tiled);
      const fs::path frame = folder / "f.0002.exr";
      std::string bytes = testing::read_file(frame);
      testing::scramble_chunk_data(bytes, tiled);
      testing::write_file(frame, bytes);
      const ProgramRun sequence =
          run({"convert", "--type", "seq-to-mp4", "--input", (folder / "f.0001.exr").string(),
               "--out-dir", "seq-" + name});
      EXPECT_EQ(sequence.exit_code, 1) << sequence.out;
      EXPECT_EQ(
          envelope(sequence)["error"]["message"],
          "시퀀스 프레임이 손상되었습니다 (파일이 끝까지 기록되지 않았습니다): " + frame.string());
      const fs::path alone = dir_ / (name + ".exr");
      fs::copy_file(frame, alone);
      const ProgramRun still = run({"convert", "--type", "video-to-mp4", "--input", alone.string(),
                                    "--out-dir", "still-" + name});
      EXPECT_EQ(still.exit_code, 1) << still.out;
      EXPECT_EQ(envelope(still)["error"]["message"],
                "이미지를 읽을 수 없습니다: " + alone.string());
      for (const std::string out : {"seq-", "still-"})
        EXPECT_FALSE(fs::exists(dir_ / (out + name)));
    }
  }
  EXPECT_TRUE(no_hidden_work_left(dir_.path()));
}

// Renders ffmpeg cannot read as they are (DWA data, views alone) are read
// once by oiiotool first and convert on every road, each shape in DWAA and
// DWAB, scan lines and tiles: each frame as a still, the two frames as a
// sequence and through ACES to PNG (one run a road for all of them); the
// pictures read for them are gone once each run ends.
TEST_F(Convert, RendersInDwaOrInViewsAloneConvertOnEveryRoad) {
  const fs::path temp = dir_ / "temp";
  fs::create_directories(temp);
  testing::ScopedEnv temp_folder("TMPDIR", temp.string());
  const fs::path folder = dir_ / "renders";
  // Four jobs at once: each reading is mostly an oiiotool start.
  std::vector<std::string> stills = {"convert",   "--type", "video-to-mp4", "--out-dir", "stills",
                                     "--workers", "4"};
  std::vector<std::string> sequences = {"convert", "--type",    "seq-to-mp4", "--out-dir",
                                        "seqs",    "--workers", "4"};
  std::size_t count = 0;
  // Every shape and kind as a sequence; as stills and through ACES to PNG,
  // whose reading differs by neither, DWAA in scan lines and DWAB in tiles
  // (an oiiotool start a reading is most of this test's time).
  const fs::path aces_folder = dir_ / "aces-renders";
  fs::create_directories(aces_folder);
  std::size_t still_count = 0, aces_count = 0;
  for (const auto& [shape, options] : testing::kRenderShapes)
    for (const std::string& name : testing::make_dwa_render_frames(folder, shape, options)) {
      const fs::path first = folder / (name + ".0001.exr");
      sequences.insert(sequences.end(), {"--input", first.string()});
      ++count;
      if (name.ends_with("dwaa-lines") || name.ends_with("dwab-tiles")) {
        stills.insert(stills.end(), {"--input", first.string()});
        ++still_count;
      }
      if (name.ends_with("dwab-tiles")) {
        fs::copy_file(first, aces_folder / first.filename());
        ++aces_count;
      }
    }
  // Frames that are links to such frames, read through the files they name.
  const fs::path links = dir_ / "links", linked = dir_ / "linked";
  fs::create_directories(links);
  fs::create_directories(linked);
  for (const std::string number : {"0001", "0002"}) {
    const std::string frame = "passes-dwab-tiles." + number + ".exr";
    fs::copy_file(folder / frame, linked / frame);
    fs::create_symlink(linked / frame, links / ("f." + number + ".exr"));
  }
  sequences.insert(sequences.end(), {"--input", (links / "f.0001.exr").string()});
  ++count;
  // Each road's result: its files (and the batch's report) or its failure.
  const auto outputs = [&](const ProgramRun& r) {
    const Json reply = envelope(r);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return reply["outputFiles"].is_array() ? reply["outputFiles"].size() : 0;
  };
  EXPECT_EQ(outputs(run(stills)), 2 * still_count + 1);
  EXPECT_EQ(outputs(run(sequences)), count + 1);
  const ProgramRun aces = run({"convert", "--type", "aces-to-png", "--input", aces_folder.string(),
                               "--out-dir", "aces", "--workers", "4"});
  EXPECT_EQ(aces.exit_code, 0) << aces.out;
  std::size_t pictures = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "aces"))
    pictures += entry.path().extension() == ".png" ? 1 : 0;
  EXPECT_EQ(pictures, aces_count);
  // Its content tells such a file, whatever its name.
  const fs::path renamed = dir_ / "renamed" / "passes";
  fs::create_directories(renamed.parent_path());
  fs::copy_file(folder / "passes-dwab-tiles.0001.exr", renamed);
  EXPECT_EQ(outputs(run({"convert", "--type", "video-to-mp4", "--input", renamed.string(),
                         "--out-dir", "renamed"})),
            1u);
  EXPECT_TRUE(names_in(temp).empty());
  EXPECT_TRUE(no_hidden_work_left(dir_.path()));
}

// The MD5 of each picture ffmpeg decodes from `file`, in order.
std::vector<std::string> frame_md5s(const fs::path& file) {
  auto run = run_tool_with_limits(
      kTools.ffmpeg,
      {"-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-f", "framemd5", "-"},
      CancelFlag(), std::chrono::minutes(2), 1 << 20);
  EXPECT_TRUE(run.ok()) << file << (run.ok() ? "" : run.error());
  std::vector<std::string> sums;
  std::istringstream lines(run.ok() ? run->std_out : std::string());
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') sums.push_back(line.substr(line.rfind(' ') + 1));
  return sums;
}

// Frames that are links to files of one name, as renderers that write a
// folder per frame leave them (seq/beauty.0004.exr -> ../0004/beauty.exr),
// and holds linked to one frame, read by oiiotool several at once: every
// frame converts to its own picture, in order, as copies of the files
// they lead to do.
TEST_F(Convert, FramesLinkedToFilesOfOneNameAreEachTheirOwnPicture) {
  constexpr int kFrames = 9;
  // Frame i leads to the render of frame target(i): holds repeat frame 3.
  const auto target = [](int i) { return i >= 3 && i <= 7 ? 3 : i; };
  const auto folder_of = [](int i) { return fmt::format("{:04d}", i); };
  for (int i = 1; i <= kFrames; ++i) {
    const fs::path render = dir_ / "renders" / folder_of(i) / "beauty.exr";
    fs::create_directories(render.parent_path());
    testing::run_command(testing::render_frame_command(testing::kRenderShapes.front().second, i) +
                         " -d half --compression dwab -o '" + render.string() + "'");
  }
  for (const std::string shape : {"folders", "holds"}) {
    fs::create_directories(dir_ / shape);
    for (int i = 1; i <= kFrames; ++i) {
      const int led = shape == "holds" ? target(i) : i;
      fs::create_symlink(fs::path("..") / "renders" / folder_of(led) / "beauty.exr",
                         dir_ / shape / fmt::format("beauty.{:04d}.exr", i));
    }
  }
  const auto converted = [&](const std::string& folder) {
    const ProgramRun r =
        run({"convert", "--type", "seq-to-mp4", "--input",
             (dir_ / folder / "beauty.0001.exr").string(), "--out-dir", "out-" + folder});
    EXPECT_EQ(r.exit_code, 0) << folder << r.out;
    const Json files = envelope(r)["outputFiles"];
    return files.is_array() && !files.empty() ? frame_md5s(files.front().get<std::string>())
                                              : std::vector<std::string>();
  };
  for (const std::string shape : {"folders", "holds"}) {
    SCOPED_TRACE(shape);
    const fs::path copies = dir_ / ("copies-" + shape);
    fs::create_directories(copies);
    for (int i = 1; i <= kFrames; ++i)
      fs::copy_file(dir_ / shape / fmt::format("beauty.{:04d}.exr", i),
                    copies / fmt::format("beauty.{:04d}.exr", i));
    const std::vector<std::string> expected = converted(copies.filename().string());
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(kFrames));
    // Frames of their own are pictures of their own.
    EXPECT_NE(expected[0], expected[1]);
    EXPECT_NE(expected[7], expected[8]);
    EXPECT_EQ(converted(shape), expected);
  }
  EXPECT_TRUE(no_hidden_work_left(dir_.path()));
}

// The MD5 of the pictures ffmpeg decodes from `file`.
std::string decoded_md5(const fs::path& file) {
  auto run = run_tool_with_limits(
      kTools.ffmpeg,
      {"-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-f", "md5", "-"},
      CancelFlag(), std::chrono::minutes(2), 4096);
  EXPECT_TRUE(run.ok()) << file << (run.ok() ? "" : run.error());
  return run.ok() ? std::string(trim_unicode_whitespace(run->std_out)) : std::string();
}

std::vector<std::string> Convert::road_pictures(const fs::path& folder) {
  const std::string name = folder.filename().string();
  const std::string first = (folder / "f.0001.exr").string();
  std::vector<std::string> md5s;
  for (const std::string type : {"video-to-mp4", "seq-to-mp4"}) {
    const ProgramRun r =
        run({"convert", "--type", type, "--input", first, "--out-dir", type + "-" + name});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const Json files = envelope(r)["outputFiles"];
    md5s.push_back(files.is_array() && !files.empty()
                       ? decoded_md5(files.front().get<std::string>())
                       : std::string());
  }
  const ProgramRun aces = run({"convert", "--type", "aces-to-png", "--input", folder.string(),
                               "--out-dir", "aces-" + name});
  EXPECT_EQ(aces.exit_code, 0) << aces.out;
  return md5s;
}

// ffmpeg's reader keeps 255 bytes of an attribute's value and reads on from
// there: frames with a long history after their attributes, which it
// refuses, and with a long binary value holding a NUL, which it decodes to
// a wrong picture without a word, convert on every road to the picture of
// the same frames without them; such a frame damaged is refused.
TEST_F(Convert, RendersWithLongAttributesConvertToTheirOwnPicture) {
  const std::string shape = testing::kRenderShapes.front().second;
  const fs::path plain = dir_ / "plain";
  testing::make_render_frames(plain, shape, "zip", false);
  const std::vector<std::pair<std::string, std::string>> values = {
      {"string", std::string(1000, 'h')},
      {"opaque", std::string(255, 'A') + '\0' + std::string(344, 'A')},
  };
  const auto pictures = [&](const fs::path& folder) { return road_pictures(folder); };
  const std::vector<std::string> expected = pictures(plain);
  for (const auto& [type, value] : values) {
    SCOPED_TRACE(type);
    const fs::path folder = dir_ / ("long-" + type);
    fs::copy(plain, folder);
    for (const std::string frame : {"f.0001.exr", "f.0002.exr"})
      testing::add_exr_attribute(folder / frame, "zz", type, value);
    EXPECT_EQ(pictures(folder), expected);
  }
  // Such a frame written half, or with its second half zero, is refused,
  // naming it, on the sequence road and as a still.
  for (const std::string damage : {"cut", "zero"}) {
    SCOPED_TRACE(damage);
    const fs::path folder = dir_ / ("damaged-" + damage);
    fs::copy(dir_ / "long-string", folder);
    const fs::path frame = folder / "f.0002.exr";
    std::string bytes = testing::read_file(frame);
    if (damage == "cut")
      bytes.resize(bytes.size() / 2);
    else
      testing::zero_second_half(bytes);
    testing::write_file(frame, bytes);
    const ProgramRun sequence =
        run({"convert", "--type", "seq-to-mp4", "--input", (folder / "f.0001.exr").string(),
             "--out-dir", "seq-" + damage});
    EXPECT_EQ(
        envelope(sequence)["error"]["message"],
        "시퀀스 프레임이 손상되었습니다 (파일이 끝까지 기록되지 않았습니다): " + frame.string());
    const fs::path alone = dir_ / (damage + ".exr");
    fs::copy_file(frame, alone);
    const ProgramRun still = run({"convert", "--type", "video-to-mp4", "--input", alone.string(),
                                  "--out-dir", "still-" + damage});
    EXPECT_EQ(envelope(still)["error"]["message"], "이미지를 읽을 수 없습니다: " + alone.string());
  }
  EXPECT_TRUE(no_hidden_work_left(dir_.path()));
}

// ffmpeg's reader keeps the first of two compressions where OpenEXR reads
// the last: frames whose header holds another compression before its own
// convert on every road to the picture of the same frames without it. One
// whose other compression is of another type, which OpenEXR refuses, is
// refused naming it, as a still and as a frame of a sequence.
TEST_F(Convert, FramesWithACompressionTwiceConvertToTheirOwnPicture) {
  const std::string shape = testing::kRenderShapes.front().second;
  const struct {
    std::string name, compression;
    char before;  // the format's number of the compression put first
  } cases[] = {
      {"rle-zip", "zip", '\x01'}, {"pxr24-zip", "zip", '\x05'}, {"zip-pxr24", "pxr24", '\x03'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path plain = dir_ / ("plain-" + c.name), twice = dir_ / c.name;
    testing::make_render_frames(plain, shape, c.compression, false);
    fs::copy(plain, twice);
    for (const std::string frame : {"f.0001.exr", "f.0002.exr"})
      testing::add_exr_attribute(twice / frame, "compression", "compression",
                                 std::string(1, c.before), true);
    EXPECT_EQ(road_pictures(twice), road_pictures(plain));
  }
  const fs::path typed = dir_ / "typed";
  fs::copy(dir_ / "plain-rle-zip", typed);
  const fs::path frame = typed / "f.0002.exr";
  testing::add_exr_attribute(frame, "compression", "string", "zip", true);
  const ProgramRun sequence = run({"convert", "--type", "seq-to-mp4", "--input",
                                   (typed / "f.0001.exr").string(), "--out-dir", "typed-seq"});
  EXPECT_EQ(sequence.exit_code, 1) << sequence.out;
  EXPECT_THAT(envelope(sequence)["error"]["message"].get<std::string>(), HasSubstr(frame.string()));
  const fs::path alone = dir_ / "typed.exr";
  fs::copy_file(frame, alone);
  const ProgramRun still = run(
      {"convert", "--type", "video-to-mp4", "--input", alone.string(), "--out-dir", "typed-still"});
  EXPECT_EQ(envelope(still)["error"]["message"], "이미지를 읽을 수 없습니다: " + alone.string());
  for (const std::string out : {"typed-seq", "typed-still"}) EXPECT_FALSE(fs::exists(dir_ / out));
  EXPECT_TRUE(no_hidden_work_left(dir_.path()));
}

// A scramble deep inside a DWAB frame's Huffman data changes no size and
// ffmpeg decodes it without a word; oiiotool's reading refuses it, naming
// the frame, as a frame of a sequence, as a still and through ACES to PNG.
TEST_F(Convert, ScrambledHuffmanDataOfADwabFrameIsRefusedNamingTheFrame) {
  const fs::path folder = dir_ / "frames";
  testing::make_render_frames(folder, testing::kRenderShapes.front().second, "dwab", false);
  const fs::path frame = folder / "f.0002.exr";
  testing::make_dwab_frame_with_scrambled_huffman_data(frame);
  const ProgramRun sequence = run({"convert", "--type", "seq-to-mp4", "--input",
                                   (folder / "f.0001.exr").string(), "--out-dir", "seq"});
  EXPECT_EQ(sequence.exit_code, 1) << sequence.out;
  EXPECT_EQ(
      envelope(sequence)["error"]["message"],
      "시퀀스 프레임이 손상되었습니다 (파일이 끝까지 기록되지 않았습니다): " + frame.string());
  const fs::path alone = dir_ / "alone.exr";
  fs::copy_file(frame, alone);
  const ProgramRun still =
      run({"convert", "--type", "video-to-mp4", "--input", alone.string(), "--out-dir", "still"});
  EXPECT_EQ(still.exit_code, 1) << still.out;
  EXPECT_EQ(envelope(still)["error"]["message"], "이미지를 읽을 수 없습니다: " + alone.string());
  const ProgramRun aces =
      run({"convert", "--type", "aces-to-png", "--input", folder.string(), "--out-dir", "aces"});
  EXPECT_EQ(aces.exit_code, 1) << aces.out;
  EXPECT_NE(aces.out.find(frame.string()), std::string::npos) << aces.out;
  for (const std::string out : {"seq", "still", "aces"}) EXPECT_FALSE(fs::exists(dir_ / out));
  EXPECT_TRUE(no_hidden_work_left(dir_.path()));
}

// H.264 needs an even picture: a source of an odd side kept at its size (a
// video, a still, a sequence alike) converts to MP4 with one black column
// or row more, and to MOV at its own size; only a width the user asks for
// must be even.
TEST_F(Convert, OddSizedSourcesConvertToMp4AndMovAsAVideoOfTheirSizeDoes) {
  ffmpeg("-f lavfi -i color=c=red:size=2x2:rate=24:duration=1,scale=1:1 -c:v ffv1 '" +
         (dir_ / "dot.mkv").string() + "'");
  testing::run_command(
      "oiiotool --pattern fill:top=0.1,0.2,0.3:bottom=0.8,0.7,0.6 775x678 3 -d half "
      "--compression zip -o '" +
      (dir_ / "odd.exr").string() + "'");
  fs::create_directories(dir_ / "seq");
  for (const std::string frame : {"o.0001.exr", "o.0002.exr"})
    fs::copy_file(dir_ / "odd.exr", dir_ / "seq" / frame);
  const auto size = [](const Json& reply) {
    const Json files = reply["outputFiles"];
    if (!files.is_array() || files.empty()) return std::string();
    auto probed = run_tool_with_limits(kTools.ffprobe,
                                       {"-v", "error", "-show_entries", "stream=width,height",
                                        "-of", "csv=p=0", files.front().get<std::string>()},
                                       CancelFlag(), std::chrono::minutes(1), 4096);
    return probed.ok() ? std::string(trim_unicode_whitespace(probed->std_out)) : std::string();
  };
  const struct {
    std::vector<std::string> args;
    std::string mp4, mov;
  } cases[] = {
      {{"--input", "dot.mkv"}, "2,2", "1,1"},
      {{"--input", "odd.exr"}, "776,678", "775,678"},
      {{"--type", "seq-to-mp4", "--input", "seq/o.0001.exr"}, "776,678", "775,678"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    for (const std::string format : {"mp4", "mov"}) {
      std::vector<std::string> args = {"convert", "--format", format, "--out-dir", "out-" + format};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const ProgramRun r = run(args);
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_EQ(size(envelope(r)), format == "mp4" ? c.mp4 : c.mov);
    }
  }
  // An odd width asked for is refused by the option's rule.
  const ProgramRun odd = run({"convert", "--input", "dot.mkv", "--width", "3", "--out-dir", "w"});
  EXPECT_EQ(odd.exit_code, 64);
  EXPECT_EQ(envelope(odd)["error"]["message"], "--width 값은 2~16384의 짝수 범위여야 합니다.");
  EXPECT_TRUE(names_in(dir_ / "w").empty());
}

// The published name gets the stamp and extension; a long input name is
// cut at a character boundary so that the whole name fits the file system.
TEST_F(Convert, LongInputNameStillConverts) {
  std::string stem;
  while (stem.size() + 3 <= 246) stem += "가";  // 246 bytes of three-byte characters
  const std::string name = stem + ".mp4";
  ASSERT_EQ(name.size(), 250u);
  fs::copy_file(clip(), dir_ / name);
  const ProgramRun r = run({"convert", "--input", name, "--out-dir", "out"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const fs::path published = envelope(r)["outputPath"].get<std::string>();
  const std::string published_name = published.filename().string();
  EXPECT_LE(published_name.size(), 249u);
  EXPECT_TRUE(is_valid_utf8(published_name));
  EXPECT_TRUE(published_name.starts_with("가가가"));
  EXPECT_TRUE(std::regex_search(published_name,
                                std::regex(R"(_conv_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.mp4$)")))
      << published_name;
  EXPECT_TRUE(fs::exists(published));

  // Run again: the second candidate ("_2") fits as well.
  const ProgramRun again = run({"convert", "--input", name, "--out-dir", "out"});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
}

// Every shape of several results: the folder they arrive in and each name
// inside it fit the file-name limit, cut at a character boundary.
TEST_F(Convert, LongInputNameInEveryResultShape) {
  std::string stem;
  while (stem.size() + 3 <= 246) stem += "가";
  const std::string name = stem + ".mp4";
  ASSERT_EQ(name.size(), 250u);
  // Five small frames keep the per-frame conversions quick.
  ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 5 -pix_fmt yuv420p '" +
         (dir_ / name).string() + "'");
  fs::create_directories(dir_ / "exr");
  for (const char* frame : {".1001.exr", ".1002.exr"}) {
    // oiiotool's own temporary name would not fit: written short, renamed.
    ASSERT_EQ(std::system(("oiiotool --pattern constant:color=0.18,0.18,0.18,1 32x32 4 -d half "
                           "-o '" +
                           (dir_ / "exr" / "f.exr").string() + "'")
                              .c_str()),
              0);
    fs::rename(dir_ / "exr" / "f.exr", dir_ / "exr" / (stem + frame));
  }
  const std::vector<std::vector<std::string>> cases = {
      {"convert", "--type", "video-to-seq", "--input", name},
      {"scenes", "--input", name},
      {"grid", "--input", name, name, "--cols", "1", "--rows", "1"},
      {"convert", "--type", "mov-to-aces", "--input", name},
      {"convert", "--type", "aces-to-png", "--input", "exr"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> args = cases[i];
    const std::string out = "out" + std::to_string(i);
    args.insert(args.end(), {"--out-dir", out});
    const ProgramRun r = run(args);
    ASSERT_EQ(r.exit_code, 0) << args[2] << r.out << r.err;
    const fs::path folder = envelope(r)["outputPath"].get<std::string>();
    EXPECT_EQ(folder.parent_path(), dir_ / out);
    const std::vector<std::string> names = names_in(folder);
    EXPECT_GE(names.size(), 2u) << args[2];
    std::vector<std::string> all = names;
    all.push_back(folder.filename());
    for (const std::string& entry : all) {
      EXPECT_LE(entry.size(), 255u) << args[2];
      EXPECT_TRUE(is_valid_utf8(entry)) << args[2] << ": " << entry;
    }
    EXPECT_TRUE(folder.filename().string().starts_with("가가가")) << args[2];
    EXPECT_TRUE(no_hidden_work_left(dir_ / out));
  }

  // An output folder too deep to hold a result folder and its names is
  // refused before any work, naming the folder.
  std::string deep;
  while ((dir_ / deep).string().size() < 3900) deep += std::string(200, 'd') + "/";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"convert", "--type", "video-to-seq", "--input", name, "--out-dir",
                                 deep + "out"},
        std::vector<std::string>{"convert", "--type", "video-to-seq", "--input", name, "--output",
                                 deep + "exact"}}) {
    const ProgramRun refused = run(args);
    EXPECT_EQ(refused.exit_code, 1);
    const std::string last = args.back();
    EXPECT_EQ(envelope(refused)["error"]["message"],
              "출력 경로가 너무 길어 결과 파일 이름을 담을 수 없습니다: " + (dir_ / last).string())
        << refused.out;
    EXPECT_THAT(refused.err, ::testing::Not(HasSubstr("[PROGRESS]")));
    EXPECT_FALSE(fs::exists(dir_ / std::string(200, 'd')));
  }
}

TEST_F(Convert, NameInsideAnInputFolderMustBeText) {
  fs::create_directories(dir_ / "in");
  fs::copy_file(clip(), dir_ / "in" / "good.mp4");
  testing::write_file(dir_ / "in" / "bad\xff.mp4", "x");
  const ProgramRun r = run({"convert", "--input", "in", "--out-dir", "out"});
  EXPECT_EQ(r.exit_code, 1);
  const Json result = envelope(r);
  EXPECT_EQ(result["command"], "convert");
  EXPECT_EQ(result["error"]["message"], "path contains invalid UTF-8 characters: " +
                                            (dir_ / "in").string() + "/bad\xEF\xBF\xBD.mp4");
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST_F(Convert, DryRunCreatesNothing) {
  const ProgramRun r = run({"convert", "--input", "missing.mov", "--out-dir", "out", "--dry-run"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json plan = envelope(r);
  EXPECT_EQ(plan["mode"], "dry-run");
  EXPECT_EQ(plan["checks"]["inputExists"], false);
  EXPECT_EQ(plan["options"]["conversionType"], "video-to-mp4");
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(Convert, InterruptEndsCleanlyWithNothingLeft) {
  // A long enough input that the interrupt lands during the encode.
  ffmpeg("-f lavfi -i testsrc2=size=640x360:rate=25:duration=20 -c:v libx264 -preset ultrafast '" +
         (dir_ / "long.mp4").string() + "'");
  const ProgramRun r =
      run_program({"convert", "--input", "long.mp4", "--video-codec", "h265", "--out-dir", "out"},
                  dir_.path(), [&](pid_t pid) {
                    for (int i = 0; i < 500 && !fs::exists(dir_ / "out"); ++i) ::usleep(10000);
                    ::usleep(500000);
                    ::kill(pid, SIGINT);
                  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err + r.out, HasSubstr("취소됨"));
  EXPECT_TRUE(no_hidden_work_left(dir_.path()));
  EXPECT_TRUE(names_in(dir_ / "out").empty());
}

TEST_F(Convert, BusyOutputFolderIsWaitedFor) {
  // Another publisher holds the folder for a moment; the finished results
  // wait for it instead of being thrown away.
  fs::create_directories(dir_ / "out");
  // Not inherited by the run: its copy would keep the lock.
  int held = ::open((dir_ / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const ProgramRun r = run_program({"convert", "--type", "video-to-seq", "--input", clip().string(),
                                    "--out-dir", "out", "--json"},
                                   dir_.path(), [&](pid_t) {
                                     ::usleep(1500000);
                                     ::close(held);
                                   });
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(names_in(dir_ / "out").size(), 1u);
  EXPECT_TRUE(no_hidden_work_left(dir_ / "out"));
}

}  // namespace
}  // namespace vlmr
