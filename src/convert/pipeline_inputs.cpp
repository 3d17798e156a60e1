#include "convert/pipeline_inputs.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "files/file_publish.h"
#include "foundation/errors.h"
#include "foundation/json_io.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "mediain/exr_picture.h"
#include "mediain/ffmpeg_args.h"
#include "mediain/image_end.h"
#include "mediain/image_kind.h"
#include "mediain/media_input.h"
#include "mediain/still_image.h"
#include "toolrun/decoder_lines.h"
#include "toolrun/picture_reading.h"
#include "toolrun/pinned_files.h"
#include "toolrun/process.h"

namespace vlmr {

namespace fs = std::filesystem;

std::string not_regular_input_text(std::string_view path) {
  return fmt::format("입력이 일반 파일이 아닙니다: {}", utf8_lossy(path));
}

std::string missing_input_text(std::string_view path) {
  return fmt::format("입력 파일이 없습니다: {}", utf8_lossy(path));
}

std::string escape_percent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

NameParts split_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

namespace {

// What the system reports for a path that cannot be handed to it at all.
constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

// Unicode's Alphabetic property, so that names in any script count as words.
bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// Position of the frame number's digits in a stem: [begin, end).
struct DigitRun {
  std::size_t begin = 0;
  std::size_t end = 0;
};

std::optional<DigitRun> find_frame_number(std::string_view stem) {
  // A number followed by "_" and a word (plate_0010_left) is the frame number
  // even when later digits follow; the number must stand on its own.
  for (std::size_t i = stem.size(); i-- > 0;) {
    if (stem[i] != '_' || i + 1 >= stem.size()) continue;
    std::size_t pos = i + 1;
    if (!is_alphabetic(next_code_point(stem, pos))) continue;
    std::size_t begin = i;
    while (begin > 0 && is_digit(stem[begin - 1])) --begin;
    if (begin == i) continue;
    if (begin != 0 && stem[begin - 1] != '.' && stem[begin - 1] != '_') continue;
    return DigitRun{begin, i};
  }
  const auto last = stem.find_last_of("0123456789");
  if (last == std::string_view::npos) return std::nullopt;
  std::size_t begin = last;
  while (begin > 0 && is_digit(stem[begin - 1])) --begin;
  return DigitRun{begin, last + 1};
}

// The frame number of a folder entry, when the entry belongs to the sequence.
std::optional<std::uint32_t> member_number(std::string_view name, std::string_view prefix,
                                           std::string_view suffix, std::size_t padding,
                                           std::string_view extension) {
  const NameParts parts = split_name(name);
  if (!parts.extension || *parts.extension != extension || !is_valid_utf8(*parts.extension))
    return std::nullopt;
  const std::string_view stem = parts.stem;
  if (!is_valid_utf8(stem) || stem.size() != prefix.size() + padding + suffix.size() ||
      !stem.starts_with(prefix) || !stem.ends_with(suffix))
    return std::nullopt;
  return parse_whole_number<std::uint32_t>(stem.substr(prefix.size(), padding),
                                           {.plus_sign = false, .max_digits = 10});
}

Result<fs::path> canonical_path(const fs::path& path) {
  // The system would read such a path only up to the NUL: another file.
  if (has_nul(path)) return fail(std::string(kNulInPath));
  std::error_code error;
  fs::path canonical = canonical_unless_pinned(path, error);
  if (error) return fail(io_error_text(error, path));
  return canonical;
}

// Paths go to tools as program arguments and come back in JSON results;
// refuse what cannot make that trip before anything is made.
Status check_tool_path(const fs::path& path) {
  if (has_nul(path)) return fail(std::string(kNulInPath));
  if (!is_valid_utf8(path.native())) return fail(std::string(kInvalidUtf8PathText));
  return {};
}

// An absolute form for the command line: a relative path that begins with
// "-" would otherwise be read as an option.
Result<fs::path> tool_argument_path(const fs::path& path) { return absolute_path(path); }

// The same for an ffmpeg pattern, whose current-folder part needs escaping.
Result<fs::path> absolute_pattern(const fs::path& pattern) {
  if (pattern.is_absolute()) return pattern;
  std::error_code error;
  fs::path cwd = fs::current_path(error);
  if (error) return fail(io_error_text(error));
  return fs::path(escape_percent(cwd.native())) / pattern;
}

bool valid_size(std::optional<std::uint32_t> size) {
  return !size || (*size % 2 == 0 && *size >= 2 && *size <= 16384);
}

bool valid_fps(double fps) { return std::isfinite(fps) && fps > 0.0 && fps <= 240.0; }

// streams[0] of an ffprobe report, when it is an object.
const nlohmann::json* first_stream(const nlohmann::json& report) {
  if (!report.is_object()) return nullptr;
  auto streams = report.find("streams");
  if (streams == report.end() || !streams->is_array() || streams->empty()) return nullptr;
  const nlohmann::json& stream = streams->front();
  return stream.is_object() ? &stream : nullptr;
}

// streams[0].{key} as text, or empty.
std::string first_stream_text(const nlohmann::json& report, const char* key) {
  const nlohmann::json* stream = first_stream(report);
  if (!stream) return {};
  auto text = stream->find(key);
  return text != stream->end() && text->is_string() ? text->get<std::string>() : std::string();
}

// streams[0].{key} as a whole number in 1..4294967295.
std::optional<std::uint32_t> stream_dimension(const nlohmann::json& report, const char* key) {
  const nlohmann::json* found = first_stream(report);
  if (!found) return std::nullopt;
  const nlohmann::json& stream = *found;
  auto value = stream.find(key);
  if (value == stream.end() || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n >= 1 && n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  const auto n = value->get<std::int64_t>();
  if (n >= 1 && n <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(n);
  return std::nullopt;
}

Result<std::size_t> count_entries(const fs::path& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return fail(last_io_error_text());
  std::size_t count = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail(last_io_error_text());
      return count;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
}

// ffmpeg expands an input name into a buffer of 1024 bytes; frames whose
// names are longer than this reach it through a short link to their folder.
constexpr std::size_t kToolFrameNameBytes = 1000;

// The short names of one run's frames: a private folder holding one link to
// the frames' folder, and the texts that turn its names back into the
// user's.
struct ShortFrameNames {
  std::optional<StageDir> stage;
  std::vector<std::pair<std::string, std::string>> user_names;
};

// Gives `first` and `pattern` (absolute, the frames' folder) names through
// a short link when the longest frame name would not fit ffmpeg's buffer.
// An operation that pinned its frames gives its tools short names already.
Result<ShortFrameNames> shorten_frame_names(const ImageSequence& sequence, fs::path& first,
                                            fs::path& pattern) {
  ShortFrameNames names;
  std::size_t longest = 0;
  for (const fs::path& file : sequence.files) longest = std::max(longest, file.native().size());
  if (longest < kToolFrameNameBytes || current_tool_inputs()) return names;
  auto stage = create_private_stage_dir({}, ".vlmr-frames-");
  if (!stage) return std::move(stage).take_error();
  const fs::path folder = first.parent_path();
  const fs::path link = stage->path() / "f";
  if (::symlink(folder.c_str(), link.c_str()) != 0) return fail(last_io_error_text(link));
  names.user_names.emplace_back(link.native() + "/", folder.native() + "/");
  first = link / first.filename();
  pattern = fs::path(escape_percent(link.native())) / pattern.filename();
  names.stage = std::move(*stage);
  return names;
}

}  // namespace

Result<nlohmann::json> write_image_sequence_json(const ImageSequence& sequence) {
  auto text = [](const fs::path& path) -> Result<std::string> {
    if (!is_valid_utf8(path.native())) return fail(std::string(kInvalidUtf8PathText));
    return path.native();
  };
  auto pattern = text(sequence.pattern);
  if (!pattern) return std::move(pattern).take_error();
  nlohmann::json files = nlohmann::json::array();
  for (const fs::path& file : sequence.files) {
    auto name = text(file);
    if (!name) return std::move(name).take_error();
    files.push_back(std::move(*name));
  }
  nlohmann::json out = nlohmann::json::object();
  out["pattern"] = std::move(*pattern);
  out["files"] = std::move(files);
  out["first"] = sequence.first;
  out["last"] = sequence.last;
  out["padding"] = sequence.padding;
  return out;
}

Result<ImageSequence> detect_image_sequence(const fs::path& frame) {
  const fs::path file_name = frame.filename();
  if (file_name.empty() || file_name == "." || file_name == "..") return fail("시퀀스 이름 오류");
  const NameParts parts = split_name(file_name.native());
  if (!is_valid_utf8(parts.stem)) return fail("시퀀스 이름 오류");
  if (!parts.extension || !is_valid_utf8(*parts.extension)) return fail("시퀀스 확장자 오류");
  const std::string_view stem = parts.stem;
  const std::string_view extension = *parts.extension;

  const auto number = find_frame_number(stem);
  if (!number) return fail("프레임 번호가 있는 파일을 선택해주세요 (예: shot.1001.exr).");
  const std::string_view prefix = stem.substr(0, number->begin);
  const std::string_view suffix = stem.substr(number->end);
  const std::size_t padding = number->end - number->begin;

  const fs::path parent = frame.parent_path();
  if (parent.empty()) return fail("시퀀스 폴더 오류");
  // The sequence's paths are handed to tools; a canonical folder keeps a
  // relative name such as "-plates" from reading as an option.
  auto folder = canonical_path(parent);
  if (!folder) return std::move(folder).take_error();
  if (!is_valid_utf8(folder->native())) return fail(std::string(kInvalidUtf8PathText));

  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder->c_str()), ::closedir);
  if (!dir) return fail(last_io_error_text(*folder));
  std::vector<std::pair<std::uint32_t, std::string>> members;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail(last_io_error_text(*folder));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (auto n = member_number(name, prefix, suffix, padding, extension))
      members.emplace_back(*n, std::string(name));
  }
  if (members.empty()) return fail("시퀀스가 비어 있습니다.");
  std::sort(members.begin(), members.end());

  ImageSequence sequence;
  sequence.first = members.front().first;
  sequence.last = members.back().first;
  sequence.padding = padding;
  sequence.files.reserve(members.size());
  for (const auto& member : members) sequence.files.push_back(*folder / member.second);
  sequence.pattern = fs::path(escape_percent(folder->native())) /
                     fmt::format("{}%0{}d{}.{}", escape_percent(prefix), padding,
                                 escape_percent(suffix), escape_percent(extension));
  return sequence;
}

namespace {

// Fills `st` for one frame of a sequence, through its pin where the
// operation pins its inputs, and gives what `look` finds in the same open
// file when one is given; refuses a frame that is missing, unreadable or
// no regular file.
Status stat_sequence_frame(const fs::path& file, struct stat& st,
                           const std::function<Status(int fd)>& look = {}) {
  Status looked;
  const int done = look ? look_at_tool_input(file, st, look, looked) : stat_tool_input(file, st);
  if (done != 0) {
    if (errno == ENOENT) return fail(missing_input_text(file.native()));
    return fail(io_error_text(errno, file));
  }
  if (!S_ISREG(st.st_mode)) return fail(not_regular_input_text(file.native()));
  return looked;
}

}  // namespace

Status check_sequence_files(const ImageSequence& sequence) {
  const bool pinning = current_tool_inputs() != nullptr;
  for (const fs::path& file : sequence.files) {
    // An operation that pins its inputs reads no frame that its checks did
    // not see: one put in the folder since is refused like an outside file.
    if (pinning && !is_file_pinned(file)) return fail(std::string(kOutsideInputText));
    struct stat st;
    if (auto frame = stat_sequence_frame(file, st); !frame) return frame;
  }
  return {};
}

Result<SequenceContents> check_sequence_contents(const ImageSequence& sequence) {
  SequenceContents contents;
  contents.exr_headers.resize(sequence.files.size());
  for (std::size_t i = 0; i < sequence.files.size(); ++i) {
    const fs::path& file = sequence.files[i];
    struct stat st;
    // The look is given the file once its stat is filled.
    const auto look = [&](int fd) -> Status {
      const auto size = static_cast<std::uint64_t>(st.st_size);
      auto head = read_file_at(fd, file, 0, kImageHeadBytes);
      if (!head) return std::move(head).take_error();
      if (auto frame = check_image_frame(file, size, *head); !frame) return frame;
      // A frame whose writer stopped begins as a whole one does; a tool
      // would read the part written, or skip the frame, without failing.
      const std::string extension = ascii_lower(file.extension().native());
      const std::string_view format = std::string_view(extension).substr(extension.empty() ? 0 : 1);
      auto whole = image_is_complete(fd, file, size, format);
      if (!whole) return std::move(whole).take_error();
      if (!*whole) return fail(damaged_frame_text(file));
      // Only an OpenEXR frame may need the image tool; its header tells.
      if (has_image_signature("exr", *head))
        if (auto header = exr_header_of(fd, file, size))
          contents.exr_headers[i] = std::move(*header);
      return {};
    };
    if (auto frame = stat_sequence_frame(file, st, look); !frame)
      return std::move(frame).take_error();
  }
  return contents;
}

Result<std::optional<ImageSequence>> image_input_sequence(const fs::path& input) {
  // A numbered frame of a picture format stands for its whole sequence.
  if (!has_frame_image_name(input)) return std::optional<ImageSequence>();
  // A name that is no numbered frame stands for itself.
  auto sequence = detect_image_sequence(input);
  if (!sequence) return std::optional<ImageSequence>();
  if (auto files = check_sequence_files(*sequence); !files) return std::move(files).take_error();
  return std::optional<ImageSequence>(std::move(*sequence));
}

namespace {

// The first number from the sequence's first on that no file holds; the
// number sits where the chosen `frame`'s does in every name of its sequence.
std::uint64_t first_missing_frame(const ImageSequence& sequence, const fs::path& frame) {
  const auto number = find_frame_number(split_name(frame.filename().native()).stem);
  const std::size_t at = number ? number->begin : 0;
  std::uint64_t expected = sequence.first;
  for (const fs::path& file : sequence.files) {
    const std::string name = file.filename().native();
    const auto held =
        parse_whole_number<std::uint64_t>(std::string_view(name).substr(at, sequence.padding));
    if (held != expected) break;
    ++expected;
  }
  return expected;
}

// The sequence as its user reads it: its pattern with every "%%" a "%".
std::string sequence_display_name(const ImageSequence& sequence) {
  std::string name = utf8_lossy(sequence.pattern.native());
  for (std::size_t at = name.find("%%"); at != std::string::npos; at = name.find("%%", at + 1))
    name.erase(at, 1);
  return name;
}

// The search for a lost frame reads every frame once more; far past the
// reading of any real sequence.
constexpr std::chrono::minutes kLostFrameSearchTime{30};

// The frame of `sequence` (given to its encode as `pattern` at
// `frame_rate`) whose picture a decoder loses: the frames decoded once more
// by ffprobe, one at a time, whose log of each frame tells the first that
// got no picture or whose decoder said it lost one. Nothing where that
// reading tells none (or could not be made).
std::optional<std::size_t> first_lost_frame(const MediaTools& tools, const ImageSequence& sequence,
                                            const fs::path& pattern, double frame_rate,
                                            const CancelFlag& cancel) {
  // Its own log is quiet: only each frame's, which it reports, is read.
  std::vector<std::string> args = {"-v",
                                   "quiet",
                                   "-threads",
                                   "1",
                                   "-show_log",
                                   "24",
                                   "-show_entries",
                                   "frame=pts:log=level,message",
                                   "-of",
                                   "json=c=1",
                                   "-framerate",
                                   format_rate(frame_rate),
                                   "-start_number",
                                   std::to_string(sequence.first),
                                   "-protocol_whitelist",
                                   std::string(kMediaProtocols),
                                   "-format_whitelist",
                                   std::string(kMediaDemuxers),
                                   "-i",
                                   pattern.native()};
  auto run = run_tool_with_limits(tools.ffprobe, args, cancel, kLostFrameSearchTime,
                                  (std::size_t{1} << 20) + sequence.files.size() * 1024,
                                  ToolTask{"미디어 정보 확인", sequence.files.front()});
  if (!run) return std::nullopt;
  auto report = parse_json(run->std_out);
  if (!report || !report->is_object()) return std::nullopt;
  const auto frames = report->find("frames");
  if (frames == report->end() || !frames->is_array()) return std::nullopt;
  // Each frame's time is its place in the sequence.
  std::uint64_t next = 0;
  for (const nlohmann::json& frame : *frames) {
    const auto pts = frame.find("pts");
    if (!frame.is_object() || pts == frame.end() || !pts->is_number_unsigned()) continue;
    const auto at = pts->get<std::uint64_t>();
    if (at > next) break;  // those before it gave no picture
    const auto logs = frame.find("logs");
    if (logs != frame.end() && logs->is_array())
      for (const nlohmann::json& log : *logs) {
        const auto level = log.find("level");
        const auto message = log.find("message");
        if (!log.is_object() || level == log.end() || !level->is_number_integer() ||
            message == log.end() || !message->is_string())
          continue;
        const std::string text = message->get<std::string>();
        if (lost_picture_decoder_at(trim_unicode_whitespace(text), level->get<int>()))
          return at < sequence.files.size() ? std::optional<std::size_t>(at) : std::nullopt;
      }
    next = std::max(next, at + 1);
  }
  if (next < sequence.files.size()) return next;
  return std::nullopt;
}

}  // namespace

Result<ImageSequence> resolve_sequence_input(const fs::path& frame) {
  auto sequence = detect_image_sequence(frame);
  if (!sequence) return sequence;
  if (auto files = check_sequence_files(*sequence); !files) return std::move(files).take_error();
  const std::uint64_t span = std::uint64_t{sequence->last} - std::uint64_t{sequence->first} + 1;
  if (span != sequence->files.size())
    return fail(fmt::format("시퀀스 중간에 누락된 프레임이 있습니다 (첫 누락 프레임 {}): {}",
                            first_missing_frame(*sequence, frame),
                            sequence_display_name(*sequence)));
  return sequence;
}

Result<std::vector<ImageSequence>> collect_convert_inputs(const std::vector<fs::path>& inputs) {
  if (inputs.empty()) return fail("시퀀스 입력이 없습니다.");
  std::set<fs::path> covered;
  std::map<fs::path, fs::path> folders;  // as given -> canonical
  std::vector<ImageSequence> sequences;
  for (const fs::path& input : inputs) {
    // Only the folder is resolved: a frame that is a link belongs to the
    // folder it was chosen in, not to the folder of the file it names.
    const fs::path parent = input.parent_path().empty() ? fs::path(".") : input.parent_path();
    auto known = folders.find(parent);
    if (known == folders.end()) {
      auto folder = canonical_path(parent);
      if (!folder) return std::move(folder).take_error();
      known = folders.emplace(parent, std::move(*folder)).first;
    }
    const fs::path frame = known->second / input.filename();
    if (covered.contains(frame)) continue;
    // The chosen frame itself must be there, links followed; a link to a
    // frame already taken adds nothing.
    auto chosen = canonical_path(input);
    if (!chosen) return std::move(chosen).take_error();
    if (covered.contains(*chosen)) continue;
    auto sequence = resolve_sequence_input(frame);
    if (!sequence) return std::move(sequence).take_error();
    for (const fs::path& file : sequence->files) {
      auto member = canonical_path(file);
      if (!member) return std::move(member).take_error();
      covered.insert(file);
      covered.insert(std::move(*member));
    }
    sequences.push_back(std::move(*sequence));
  }
  return sequences;
}

Result<fs::path> convert_sequence_to_mp4(const MediaTools& tools, const ImageSequence& sequence,
                                         const fs::path& output, const EncodeSettings& settings,
                                         double frame_rate, const CancelFlag& cancel,
                                         const ProgressSender& progress) {
  if (!valid_fps(frame_rate) || sequence.files.empty()) return fail("시퀀스 입력 또는 FPS 오류");
  for (const fs::path* path : {&sequence.pattern, &sequence.files.front(), &output}) {
    if (auto checked = check_tool_path(*path); !checked) return std::move(checked).take_error();
  }
  for (const fs::path& file : sequence.files) {
    if (!is_valid_utf8(file.native())) return fail(std::string(kInvalidUtf8PathText));
  }
  auto contents = check_sequence_contents(sequence);
  if (!contents) return std::move(contents).take_error();
  auto first_file = tool_argument_path(sequence.files.front());
  if (!first_file) return std::move(first_file).take_error();
  auto pattern = absolute_pattern(sequence.pattern);
  if (!pattern) return std::move(pattern).take_error();
  auto target = tool_argument_path(output);
  if (!target) return std::move(target).take_error();
  // Frames ffmpeg cannot read as they are are read by the image tool, each
  // once, as the feed reaches it; the first for the probe below.
  // Which frames those are is told by what the check above read of them.
  std::vector<FrameReading> readings;
  for (std::size_t i = 0; i < sequence.files.size(); ++i) {
    const fs::path& file = sequence.files[i];
    FrameReading how;
    if (auto& header = contents->exr_headers[i])
      how.reading = needed_picture_reading(tools.oiiotool, std::move(*header), file);
    if (how.reading) how.refusal = damaged_frame_text(file);
    readings.push_back(std::move(how));
  }
  const bool read_first = readings.front().reading != nullptr;
  if (std::none_of(readings.begin(), readings.end(),
                   [](const FrameReading& how) { return how.reading != nullptr; }))
    readings.clear();
  // Only a feed reads frames so: an operation that pins nothing pins this
  // sequence's frames for its run.
  // A frame that is a link is pinned as the file it leads to.
  std::optional<ToolInputsScope> own_inputs;
  std::vector<fs::path> fed_frames = sequence.files;
  if (!readings.empty() && !current_tool_inputs()) {
    auto pins = InputPins::create();
    for (fs::path& file : fed_frames) {
      auto target = canonical_path(file);
      if (!target) return std::move(target).take_error();
      file = std::move(*target);
      if (auto added = pins->add(file.parent_path(), file); !added)
        return std::move(added).take_error();
    }
    own_inputs.emplace(std::move(pins));
  }
  if (read_first) {
    auto read = read_picture(*readings.front().reading, fed_frames.front(), cancel,
                             ToolTask{"미디어 정보 확인", sequence.files.front()},
                             readings.front().refusal);
    if (!read) return std::move(read).take_error();
    readings.front().read = std::move(*read);
  }
  // Checked frames are read through what was checked, under their pattern.
  if (const auto& inputs = current_tool_inputs())
    inputs->add_sequence(*pattern, fed_frames, readings);
  auto short_names = shorten_frame_names(sequence, *first_file, *pattern);
  if (!short_names) return std::move(short_names).take_error();
  const auto user_text = [&](const std::string& text) {
    return replace_names(text, short_names->user_names);
  };

  // Its first frame stands for the sequence, as in the probe below.
  if (auto readable = check_animation_input(sequence.files.front()); !readable)
    return std::move(readable).take_error();
  std::vector<std::string> probe_args = {
      "-v",  "error",         "-select_streams",
      "v:0", "-show_entries", "stream=codec_name,width,height,pix_fmt",
      "-of", "json"};
  const fs::path probed_file = read_first ? readings.front().read->path() : *first_file;
  add_media_input_options(probe_args, probed_file);
  probe_args.push_back(probed_file.native());
  auto probed = run_tool_streaming(tools.ffprobe, probe_args, {}, std::nullopt, cancel, progress,
                                   ToolTask{"미디어 정보 확인", sequence.files.front()});
  if (!probed) return fail(media_input_error(user_text(probed.error()), sequence.files.front()));
  auto report = parse_json(probed->std_out);
  if (!report) return std::move(report).take_error();
  const auto width = stream_dimension(*report, "width");
  const auto height = stream_dimension(*report, "height");
  if (!width || !height) {
    // A frame whose size its probe does not give (a truncated PNG) is
    // refused, naming its format, before any work.
    if (const std::string format = first_stream_text(*report, "codec_name"); !format.empty())
      return fail(unreadable_picture_text(format, sequence.files.front()));
    if (!width) return fail("이미지 너비 오류");
    return fail("이미지 높이 오류");
  }

  const double duration = static_cast<double>(sequence.files.size()) / frame_rate;
  MediaProbe source;
  source.path = std::move(*pattern);
  source.codec_name = "image sequence";
  source.pixel_format = first_stream_text(*report, "pix_fmt");
  source.duration = duration;
  source.fps = frame_rate;
  source.width = *width;
  source.height = *height;
  source.has_audio = false;
  EncodeSettings request_settings = settings;
  request_settings.fps = frame_rate;
  request_settings.first_frame = sequence.first;
  const EncodeRequest request =
      make_encode_request(source, output, request_settings, 0.0, duration);
  if (auto valid = validate_encode_request(request); !valid) return std::move(valid).take_error();

  // A GIF's frames are resampled to its own rate; every other result keeps
  // the sequence's frames one for one.
  const auto frames = request.codec == Codec::Gif
                          ? std::nullopt
                          : std::optional<std::uint64_t>(sequence.files.size());
  // A frame whose picture its decoder loses is named, as a still would be.
  ToolTask task;
  task.name_lost_frame = [&](const std::string& input) -> std::optional<std::string> {
    if (input != source.path.native()) return std::nullopt;
    const auto lost = first_lost_frame(tools, sequence, source.path, frame_rate, cancel);
    if (!lost) return std::nullopt;
    return unreadable_image_text(sequence.files[*lost]);
  };
  auto rendered = render_encode_to_new_file(
      tools, request, EncodeInputKind::image_sequence(frame_rate, sequence.first), *target, cancel,
      duration, progress, frames, task);
  if (!rendered) return fail(user_text(rendered.error()));
  return output;
}

Result<std::uint32_t> last_frame_number(const MediaProbe& video, std::uint32_t first) {
  // A probe's duration may end a hair past its last frame.
  const double frames = std::ceil(video.duration * video.fps - 1e-3);
  const std::uint64_t count = frames < 1 ? 1 : static_cast<std::uint64_t>(std::min(frames, 1e12));
  const std::uint64_t last = std::uint64_t{first} + count - 1;
  if (last <= kMaxFrameNumber) return static_cast<std::uint32_t>(last);
  const std::uint64_t largest = count - 1 > kMaxFrameNumber ? 0 : kMaxFrameNumber - (count - 1);
  return fail(fmt::format(
      "--start-frame 값이 너무 큽니다. 마지막 프레임 번호가 2147483647을 넘지 않는 가장 큰 시작 "
      "프레임은 {}입니다.",
      largest));
}

std::size_t frame_file_name_bytes(std::string_view extension, std::uint32_t last_frame) {
  const std::size_t digits = std::max<std::size_t>(6, std::to_string(last_frame).size());
  return std::string_view("frame.").size() + digits + 1 + extension.size();
}

Result<fs::path> frame_pattern_in(const fs::path& folder, std::string_view extension,
                                  const fs::path& output, std::uint32_t last_frame) {
  if (auto room = check_path_room(
          output, folder.native().size() + 1 + frame_file_name_bytes(extension, last_frame),
          kFrameWriterPathBytes);
      !room)
    return std::move(room).take_error();
  return fs::path(escape_percent(folder.native())) / fmt::format("frame.%06d.{}", extension);
}

int jpeg_quality_scale(std::uint8_t jpeg_quality) {
  return static_cast<int>(std::lround((100.0 - jpeg_quality) * 29.0 / 99.0 + 2.0));
}

Result<fs::path> convert_video_to_sequence(const MediaTools& tools, const MediaProbe& video,
                                           const fs::path& output_dir, ImageFormat format,
                                           std::uint32_t start_number,
                                           const EncodeSettings& settings,
                                           std::uint8_t jpeg_quality, const CancelFlag& cancel,
                                           const ProgressSender& progress) {
  if (jpeg_quality < 1 || jpeg_quality > 100 || !valid_size(settings.width) ||
      !valid_size(settings.height) || !valid_fps(settings.fps))
    return fail("시퀀스 해상도·FPS·JPEG 품질 오류");
  auto last_frame = last_frame_number(video, start_number);
  if (!last_frame) return std::move(last_frame).take_error();
  for (const fs::path* path : {&video.path, &output_dir}) {
    if (auto checked = check_tool_path(*path); !checked) return std::move(checked).take_error();
  }
  auto input = tool_argument_path(video.path);
  if (!input) return std::move(input).take_error();

  auto stage = prepare_stage_dir(output_dir);
  if (!stage) return std::move(stage).take_error();
  auto stage_path = absolute_path(stage->path());
  if (!stage_path) return std::move(stage_path).take_error();
  auto frame_pattern =
      frame_pattern_in(*stage_path, image_format_extension(format), output_dir, *last_frame);
  if (!frame_pattern) return std::move(frame_pattern).take_error();

  std::vector<std::string> args =
      ffmpeg_input_args({.level = "warning", .progress = true}, {}, *input);
  args.insert(args.end(), {"-map", "0:v:0", "-fps_mode", "passthrough", "-start_number",
                           std::to_string(start_number)});
  switch (format) {
    case ImageFormat::Png:
      args.insert(args.end(), {"-pix_fmt", "rgba"});
      break;
    case ImageFormat::Jpeg:
      args.insert(args.end(), {"-q:v", std::to_string(jpeg_quality_scale(jpeg_quality))});
      break;
    case ImageFormat::Exr:
      args.insert(args.end(), {"-c:v", "exr"});
      break;
  }
  const BurnInSettings burn_in{settings.fps, settings.first_frame, settings.show_timecode,
                               settings.show_frame_number};
  const auto filters = build_scale_filters(settings.width, settings.height, video.height, burn_in);
  if (!filters.empty()) {
    std::string chain;
    for (const std::string& filter : filters) chain += (chain.empty() ? "" : ",") + filter;
    args.push_back("-vf");
    args.push_back(std::move(chain));
  }
  args.push_back(frame_pattern->native());

  auto run = run_tool_streaming(tools.ffmpeg, args, {}, video.duration, cancel, progress,
                                ToolTask{"프레임 추출", video.path});
  if (!run) return std::move(run).take_error();
  auto written = count_entries(stage->path());
  if (!written) return std::move(written).take_error();
  if (*written == 0) return fail("추출된 프레임이 없습니다.");
  return publish_stage_dir(std::move(*stage), output_dir);
}

void forward_step_events(ProgressReceiver step_events, const ProgressSender& progress, float base,
                         float scale) {
  while (auto event = step_events.recv()) {
    if (const auto* step = std::get_if<event::Progress>(&*event)) {
      // fmin, not std::min: a NaN fraction becomes the cap instead of NaN.
      progress.send(event::Progress{std::fmin(base + step->fraction * scale, 0.999f)});
    } else {
      progress.send(std::move(*event));
    }
  }
}

}  // namespace vlmr
