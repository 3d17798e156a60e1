/*
 * Converts the Options record to and from JSON, checks its values, and builds new records from
 * built-in or supplied presets. One table, kFields, drives the writers, the reader and the list in
 * the unknown-key error, so they agree on the keys. A supplied preset is merged by writing the
 * current record as JSON, laying the preset's keys over it, reading the result back and validating
 * it. A built-in preset instead edits a copy of the current record and passes the same validation.
 * Reading checks only JSON types, integer widths and enum names, so a record that was read but not
 * validated may still hold out-of-range values.
 */
#include "convert/preset.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "foundation/errors.h"
#include "foundation/json_io.h"
#include "foundation/paths.h"
#include "foundation/text.h"

namespace vlmr {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// ---- Reader texts --------------------------------------------------------

Error invalid_type(const Json& found, std::string_view expected) {
  return fail(json_invalid_type_text(found, expected));
}

// For a value of an accepted JSON kind whose content does not fit, such as 300 for a u8; a wrong
// kind goes through invalid_type.
Error invalid_value(const Json& found, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", describe_json_value(found), expected));
}

// "`a`, `b`, `c`", the form in which the reader lists what it accepts.
template <std::size_t N>
std::string quoted_list(const std::array<std::string_view, N>& names) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// ---- Field readers and writers ---------------------------------------------

Status read_into(const Json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get_ref<const std::string&>();
  return {};
}

// Only JSON true and false pass; the number 1 and the text "true" are refused by type.
Status read_into(const Json& v, bool& out) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return {};
}

// Integers only: a float is refused even when it has no fraction.
template <class U>
Status read_unsigned(const Json& v, U& out, std::string_view expected) {
  // Held in 64 bits so that the comparison comes before the narrowing cast: 300 read as a u8 is
  // refused instead of turning into 44.
  constexpr std::uint64_t kMax = std::numeric_limits<U>::max();
  // The parser stores non-negative integers as unsigned, so this is the usual branch. It must come
  // first, because is_number_integer is also true for unsigned storage.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > kMax) return invalid_value(v, expected);
    out = static_cast<U>(v.get<std::uint64_t>());
    return {};
  }
  if (v.is_number_integer()) {  // signed storage: negative, or made in code
    const std::int64_t n = v.get<std::int64_t>();
    // A negative number is still an integer, so it is reported as an invalid value, not as an
    // invalid type.
    if (n < 0 || static_cast<std::uint64_t>(n) > kMax) return invalid_value(v, expected);
    out = static_cast<U>(n);
    return {};
  }
  return invalid_type(v, expected);
}

Status read_into(const Json& v, std::uint32_t& out) { return read_unsigned(v, out, "u32"); }
Status read_into(const Json& v, std::uint8_t& out) { return read_unsigned(v, out, "u8"); }

// A variant name, or an object whose single key is the variant name and
// whose value is null.
template <class E, std::size_t N>
Status read_enum(const Json& v, const std::array<std::string_view, N>& names, E& out) {
  // Stays null for the plain string form, so the payload check below applies only to the object
  // form.
  const Json* payload = nullptr;
  std::string_view name;
  if (v.is_string()) {
    name = v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    // The size is checked before begin() is dereferenced, since an empty object has no first key.
    if (v.size() != 1) return invalid_value(v, "map with a single key");
    name = v.begin().key();
    payload = &v.begin().value();
  } else {
    return invalid_type(v, "string or map");
  }
  // The name is judged before the payload: an object with an unknown name and a non-null payload
  // is reported for its name.
  auto variant = enum_from_name<E>(names, name);
  if (!variant) {
    return fail(fmt::format("unknown variant `{}`, expected one of {}", utf8_lossy(name),
                            quoted_list(names)));
  }
  if (payload && !payload->is_null()) return invalid_type(*payload, "unit variant");
  // Assigned only once both name and payload have passed, so a failed read leaves the target as it
  // was.
  out = *variant;
  return {};
}

Status read_into(const Json& v, Codec& out) { return read_enum(v, kCodecNames, out); }
Status read_into(const Json& v, GifQuality& out) { return read_enum(v, kGifQualityNames, out); }
Status read_into(const Json& v, ImageFormat& out) { return read_enum(v, kImageFormatNames, out); }
Status read_into(const Json& v, Purpose& out) { return read_enum(v, kPurposeNames, out); }

// Null means no path, the same form to_json_value writes for an empty optional, so an unset path
// survives being written and read back.
Status read_into(const Json& v, std::optional<fs::path>& out) {
  if (v.is_null()) {
    out.reset();
  } else if (v.is_string()) {
    out = fs::path(v.get_ref<const std::string&>());
  } else {
    return invalid_type(v, "path string");
  }
  return {};
}

// Taken by value so that one overload serves both uses: Field::write passes a copy of the member,
// Field::take moves the member's text through.
Json to_json_value(std::string text) { return Json(std::move(text)); }
Json to_json_value(bool b) { return Json(b); }
Json to_json_value(std::uint32_t n) { return Json(n); }
Json to_json_value(std::uint8_t n) { return Json(n); }
Json to_json_value(Codec c) { return Json(codec_name(c)); }
Json to_json_value(GifQuality q) { return Json(gif_quality_name(q)); }
Json to_json_value(ImageFormat f) { return Json(image_format_name(f)); }
Json to_json_value(Purpose p) { return Json(purpose_name(p)); }
// Callers have checked that the path is UTF-8.
Json to_json_value(const std::optional<fs::path>& path) {
  return path ? Json(path->native()) : Json(nullptr);
}

// One field of the record with its JSON key, read, write and copy.
struct Field {
  std::string_view key;
  // Reads one JSON value into its member of the record; the error does not name the key.
  Status (*read)(const Json&, Options&);
  Json (*write)(const Options&);
  // Like write, but moves the member out. The record's texts are no longer meaningful afterwards,
  // so it suits only a record about to be discarded.
  Json (*take)(Options&);
  void (*copy)(const Options& from, Options& to);
};

// Builds a table entry from a member pointer. The lambdas capture nothing and so convert to plain
// function pointers, which keeps the table constexpr. The member's type picks the read_into and
// to_json_value overloads, so a member of a new type needs both.
template <auto Member>
constexpr Field field(std::string_view key) {
  return {key, [](const Json& v, Options& o) { return read_into(v, o.*Member); },
          [](const Options& o) { return to_json_value(o.*Member); },
          [](Options& o) { return to_json_value(std::move(o.*Member)); },
          [](const Options& from, Options& to) { to.*Member = from.*Member; }};
}

// Declaration order: the order of the unknown-key error's list.
constexpr std::array kFields = {
    field<&Options::version>("version"),
    field<&Options::tool>("tool"),
    field<&Options::operation>("operation"),
    field<&Options::codec>("codec"),
    field<&Options::crf>("crf"),
    field<&Options::width>("width"),
    field<&Options::height>("height"),
    field<&Options::fps>("fps"),
    field<&Options::first>("first"),
    field<&Options::timecode>("timecode"),
    field<&Options::frame_number>("frame_number"),
    field<&Options::gif_fps>("gif_fps"),
    field<&Options::gif_loop>("gif_loop"),
    field<&Options::gif_quality>("gif_quality"),
    field<&Options::prores_profile>("prores_profile"),
    field<&Options::image_format>("image_format"),
    field<&Options::jpeg_quality>("jpeg_quality"),
    field<&Options::columns>("columns"),
    field<&Options::rows>("rows"),
    field<&Options::cell_width>("cell_width"),
    field<&Options::cell_height>("cell_height"),
    field<&Options::grid_sizing>("grid_sizing"),
    field<&Options::grid_background>("grid_background"),
    field<&Options::grid_filename>("grid_filename"),
    field<&Options::color_purpose>("color_purpose"),
    field<&Options::config>("config"),
    field<&Options::input_space>("input_space"),
    field<&Options::output_space>("output_space"),
    field<&Options::plane>("plane"),
    field<&Options::all_planes>("all_planes"),
    field<&Options::threshold>("threshold"),
    field<&Options::minimum>("minimum"),
    field<&Options::workers>("workers"),
    field<&Options::retries>("retries"),
    field<&Options::quality>("quality"),
};
// The count must change together with the table. A member added to Options also needs an entry
// there: without one it is not written, and its key is refused as unknown.
static_assert(kFields.size() == 35);

std::string unknown_field_text(std::string_view key) {
  std::string keys;
  for (const Field& f : kFields) {
    if (!keys.empty()) keys += ", ";
    keys += fmt::format("`{}`", f.key);
  }
  return fmt::format("unknown field `{}`, expected one of {}", utf8_lossy(key), keys);
}

// Has to run before the config path is turned into a JSON string, because to_json_value does not
// check the bytes. An unset config passes and is written as null.
Status check_config_writable(const Options& options) {
  if (options.config && !is_valid_utf8(options.config->native()))
    return fail(std::string(kInvalidUtf8PathText));
  return {};
}

// ---- Validation ----------------------------------------------------------

constexpr std::string_view kUnsupportedPreset = "지원하지 않는 프리셋 버전 또는 작업입니다.";
// Shared by the last group of checks in validate_preset_options, so it does not tell which of them
// failed.
constexpr std::string_view kPresetSettingsError = "프리셋 변환 설정 오류";

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> accepted) {
  for (std::string_view a : accepted)
    if (text == a) return true;
  return false;
}

// Empty text passes and stands for no explicit size; apply_builtin_preset clears both sides for
// "original". Otherwise the number must be even and within 2 to 16384: 1080 passes, while 1081 and
// 16386 are refused.
Status check_frame_size(std::string_view label, std::string_view text) {
  if (text.empty()) return {};
  auto value = parse_whole_number<std::uint32_t>(text);
  if (!value) return fail(fmt::format("{} 오류", label));
  if (*value < 2 || *value > 16384 || *value % 2 != 0)
    return fail(fmt::format("{}는 2–16384의 짝수여야 합니다.", label));
  return {};
}

// Both bounds are inclusive. Unlike check_frame_size, there is no exemption for empty text.
Status check_whole_field(std::string_view label, std::string_view text, std::uint32_t min,
                         std::uint32_t max) {
  auto value = parse_whole_number<std::uint32_t>(text);
  if (!value) return fail(fmt::format("{}는 정수여야 합니다.", label));
  if (*value < min || *value > max) return fail(fmt::format("{} 범위 오류", label));
  return {};
}

bool is_ascii_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Accepts three lowercase names or "#" with six hex digits of either case: " #1a2B3c " passes
// after trimming, "#fff" and "Black" do not. The trimming is local, so the caller's text keeps its
// spaces.
bool is_grid_background(std::string_view text) {
  text = trim_unicode_whitespace(text);
  if (is_one_of(text, {"black", "white", "gray"})) return true;
  // The length test comes first, so front() is not called on empty text.
  if (text.size() != 7 || text.front() != '#') return false;
  for (char c : text.substr(1))
    if (!is_ascii_hex(c)) return false;
  return true;
}

namespace {

// ---- Presets ---------------------------------------------------------------

const std::string* string_member(const Json& object, std::string_view key) {
  // A missing key and a value that is not a string both give null. The pointer refers to the
  // string inside the JSON value and must not outlive it.
  const Json* v = json_member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The camelCase names presets may use for three record keys.
std::string record_key(const std::string& key) {
  // Other keys pass through unchanged, so an unknown one is still refused later by
  // read_preset_options.
  if (key == "inputSpace") return "input_space";
  if (key == "outputSpace") return "output_space";
  if (key == "colorPurpose") return "color_purpose";
  return key;
}

}  // namespace

// The configuration is resolved anew on each call; the other members keep the defaults of Options.
Options default_preset_options() {
  Options options;
  options.config = resolve_ocio_config();
  return options;
}

// The keys come out in byte order, not in table order, because nlohmann::json keeps its objects
// sorted.
Result<Json> serialize_preset_options(const Options& options) {
  if (auto writable = check_config_writable(options); !writable)
    return std::move(writable).take_error();
  Json out = Json::object();
  for (const Field& f : kFields) out.emplace(std::string(f.key), f.write(options));
  return out;
}

// Gives the same JSON as serialize_preset_options, but moves the texts out of its own parameter; a
// caller that passes a record it no longer needs saves the copies.
Result<Json> serialize_preset_options_owned(Options options) {
  if (auto writable = check_config_writable(options); !writable)
    return std::move(writable).take_error();
  Json out = Json::object();
  for (const Field& f : kFields) out.emplace(std::string(f.key), f.take(options));
  return out;
}

// Keys left out keep their defaults, so an empty object gives default_preset_options(). Reading
// stops at the first unknown key or badly typed value, and ranges are not checked here.
Result<Options> read_preset_options(const Json& value) {
  if (!value.is_object()) return invalid_type(value, "struct Options");
  // Members are read into a scratch record; only those present are copied
  // over the defaults, so a failed read never resolves a configuration.
  Options parsed;
  // Runs parallel to kFields: present[i] tells whether the input held kFields[i].key.
  std::array<bool, kFields.size()> present{};
  for (const auto& [key, member_value] : value.items()) {
    std::size_t i = 0;
    while (i < kFields.size() && kFields[i].key != key) ++i;
    if (i == kFields.size()) return fail(unknown_field_text(key));
    if (auto read = kFields[i].read(member_value, parsed); !read)
      return std::move(read).take_error();
    present[i] = true;
  }
  Options out = default_preset_options();
  // An explicit null for "config" counts as present, so it clears the resolved default, whereas
  // leaving the key out keeps it.
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (present[i]) kFields[i].copy(parsed, out);
  return out;
}

// Text that is no number and a number outside the inclusive range get different errors. For FPS,
// 240 passes and 240.5 is a range error.
Status check_decimal_field(std::string_view label, std::string_view text, double min, double max) {
  auto value = parse_f64(text);
  if (!value) return fail(fmt::format("{} 값 오류", label));
  // NaN fails both comparisons, so it is caught by the finiteness test.
  if (!std::isfinite(*value) || *value < min || *value > max)
    return fail(fmt::format("{} 범위 오류", label));
  return {};
}

// Stops at the first failure, so the order of the checks decides which message is shown. Numbers
// kept as text are parsed only to test them, and the record itself is not changed.
Status validate_preset_options(const Options& o) {
  if (o.version != 1 || !is_one_of(o.tool, {"Convert", "Grid"}) ||
      !is_one_of(o.operation, {"Clip", "Video", "MovAces", "AcesPng", "ExrExtract", "VideoSequence",
                               "SequenceVideo"}))
    return fail(std::string(kUnsupportedPreset));
  if (auto s = check_frame_size("너비", o.width); !s) return s;
  if (auto s = check_frame_size("높이", o.height); !s) return s;
  if (auto s = check_decimal_field("FPS", o.fps, 0.001, 240.0); !s) return s;
  if (auto s = check_decimal_field("GIF FPS", o.gif_fps, 1.0, 60.0); !s) return s;
  // The decimal check before this gives the range 1 to 60; this one refuses fractions, so 12.5
  // passes the first and fails here.
  if (!parse_whole_number<std::uint32_t>(o.gif_fps)) return fail("GIF FPS는 정수여야 합니다.");
  // Only the u32 width limits the start frame at this point.
  if (!parse_whole_number<std::uint32_t>(o.first)) return fail("시작 프레임 오류");

  // Holds a reference into the record being checked, so the rows are good only while that record
  // lives.
  struct WholeField {
    std::string_view label;
    const std::string& text;
    std::uint32_t min, max;
  };
  const WholeField whole_fields[] = {
      {"JPEG 품질", o.jpeg_quality, 1, 100},
      {"열", o.columns, 1, 10},
      {"행", o.rows, 1, 10},
      {"셀 너비", o.cell_width, 2, 8192},
      {"셀 높이", o.cell_height, 2, 8192},
      {"동시 작업", o.workers, 1, 16},
      {"재시도", o.retries, 0, 3},
  };
  for (const WholeField& f : whole_fields)
    if (auto s = check_whole_field(f.label, f.text, f.min, f.max); !s) return s;

  if (auto s = check_decimal_field("컷 감도", o.threshold, 0.01, 0.99); !s) return s;
  if (auto s = check_decimal_field("최소 씬 길이", o.minimum, 0.0, 86400.0); !s) return s;
  if (!is_grid_background(o.grid_background)) return fail("그리드 배경색 오류");

  // The two numbers are unsigned and need only an upper bound. The color spaces just have to be
  // non-blank; they are not looked up in the configuration here.
  const bool settings_ok =
      o.crf <= 51 && o.prores_profile <= 5 &&
      is_one_of(o.grid_sizing, {"원본 기준", "셀 크기 지정", "전체 해상도 지정"}) &&
      is_one_of(o.quality, {"best", "bestvideo", "bestaudio", "1080", "720", "480", "360"}) &&
      !trim_unicode_whitespace(o.input_space).empty() &&
      !trim_unicode_whitespace(o.output_space).empty();
  if (!settings_ok) return fail(std::string(kPresetSettingsError));
  return {};
}

// Takes an object with "name" and "options", or an array of exactly those two in that order. Other
// keys of the object are ignored. The options stay raw JSON, to be checked when
// merge_preset_options applies them.
Result<Preset> read_preset(const Json& value) {
  if (value.is_object()) {
    const Json* name = json_member(value, "name");
    if (!name) return fail("missing field `name`");
    if (!name->is_string()) return invalid_type(*name, "a string");
    const Json* options = json_member(value, "options");
    if (!options) return fail("missing field `options`");
    return Preset{name->get<std::string>(), *options};
  }
  if (value.is_array()) {
    constexpr std::string_view kExpected = "struct Preset with 2 elements";
    if (value.empty()) return fail(fmt::format("invalid length 0, expected {}", kExpected));
    // Checked before the length-1 case, so [5] is reported for its type and ["a"] for its length.
    if (!value[0].is_string()) return invalid_type(value[0], "a string");
    if (value.size() == 1) return fail(fmt::format("invalid length 1, expected {}", kExpected));
    if (value.size() > 2)
      return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    return Preset{value[0].get<std::string>(), value[1]};
  }
  return invalid_type(value, "struct Preset");
}

// One bad element fails the whole list with that element's error; an empty array gives an empty
// list.
Result<std::vector<Preset>> read_preset_list(const Json& value) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<Preset> presets;
  presets.reserve(value.size());
  for (const Json& element : value) {
    auto preset = read_preset(element);
    if (!preset) return std::move(preset).take_error();
    presets.push_back(std::move(*preset));
  }
  return presets;
}

// These objects use their own keys, such as "conversionType", which are not record keys. They have
// to go through apply_builtin_preset; merge_preset_options would refuse them as unknown fields.
std::optional<Json> lookup_builtin_preset(std::string_view name) {
  if (name == "simple") {
    return Json::object({{"conversionType", "video-to-mp4"},
                         {"framerate", "24"},
                         {"preserveAlpha", false},
                         {"resolution", "original"},
                         {"showFrameNumber", false},
                         {"showTimecode", false},
                         {"videoCodec", "h264"}});
  }
  if (name == "aces_default") {
    return Json::object({{"conversionType", "aces-to-png"},
                         {"inColorspace", "ACES - ACEScg"},
                         {"outColorspace", "Output - Rec.709"},
                         {"preserveAlpha", false}});
  }
  if (name == "qa_hq") {
    return Json::object({{"conversionType", "video-to-seq"},
                         {"framerate", "24"},
                         {"outputFormat", "png"},
                         {"preserveAlpha", false},
                         {"resolution", "original"},
                         {"showFrameNumber", true},
                         {"showTimecode", true}});
  }
  return std::nullopt;
}

// Settings the preset does not mention keep their current values. "qa_hq" selects VideoSequence,
// 24 fps, PNG, both overlays and an empty size, but leaves the codec and color spaces alone.
Result<Options> apply_builtin_preset(const Options& current, std::string_view name) {
  auto preset = lookup_builtin_preset(name);
  if (!preset) return fail("알 수 없는 기본 프리셋입니다.");
  Options next = current;
  next.tool = "Convert";

  // This and the later string_member pointers refer into the local preset, which lives until the
  // function returns.
  const std::string* type = string_member(*preset, "conversionType");
  if (type && *type == "aces-to-png") {
    next.operation = "AcesPng";
  } else if (type && *type == "video-to-seq") {
    next.operation = "VideoSequence";
  } else {
    next.operation = "Video";
  }
  // False is copied too: "simple" switches the overlay off, while "aces_default" has no such key
  // and leaves it as it is.
  if (const Json* v = json_member(*preset, "showTimecode"); v && v->is_boolean())
    next.timecode = v->get<bool>();
  if (const Json* v = json_member(*preset, "showFrameNumber"); v && v->is_boolean())
    next.frame_number = v->get<bool>();
  if (const std::string* fps = string_member(*preset, "framerate")) next.fps = *fps;
  // The original size is expressed by empty width and height, which check_frame_size accepts.
  if (const std::string* res = string_member(*preset, "resolution"); res && *res == "original") {
    next.width.clear();
    next.height.clear();
  }
  if (const std::string* codec = string_member(*preset, "videoCodec"); codec && *codec == "h264")
    next.codec = Codec::H264;
  if (const std::string* format = string_member(*preset, "outputFormat");
      format && *format == "png")
    next.image_format = ImageFormat::Png;
  const std::string* in_space = string_member(*preset, "inColorspace");
  const std::string* out_space = string_member(*preset, "outColorspace");
  // The two spaces are replaced only as a pair, and the purpose becomes Custom along with them.
  if (in_space && out_space) {
    next.input_space = *in_space;
    next.output_space = *out_space;
    next.color_purpose = Purpose::Custom;
  }

  // The whole record is checked, so an out-of-range value already in the current options fails
  // here even though the preset did not set it.
  if (auto valid = validate_preset_options(next); !valid) return std::move(valid).take_error();
  return next;
}

// Starting from the written current record means that keys missing from the preset keep current
// values, not defaults: {"fps": "30"} changes the rate alone. Every record key is then present for
// read_preset_options, so an unset config also stays unset.
Result<Options> merge_preset_options(const Options& current, const Json& preset_options) {
  // Fails when the current config path is not UTF-8, even if the preset would have replaced that
  // path.
  auto written = serialize_preset_options(current);
  if (!written) return std::move(written).take_error();
  Json merged = std::move(*written);
  if (!merged.is_object()) return fail("프리셋 형식 오류");
  if (!preset_options.is_object()) return fail("프리셋은 객체여야 합니다.");
  // Byte order of the keys: each camelCase alias sorts before its
  // snake_case key, so when a preset holds both the snake_case value stays.
  for (const auto& [key, value] : preset_options.items()) merged[record_key(key)] = value;

  // Only here are the preset's own keys and value types checked, since the overlay above copies
  // them in unread.
  auto record = read_preset_options(merged);
  if (!record) return fail(fmt::format("프리셋 형식 오류: {}", record.error()));
  if (auto valid = validate_preset_options(*record); !valid) return std::move(valid).take_error();
  return record;
}

}  // namespace vlmr
