#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/codec.h"
#include "foundation/result.h"

namespace vlmr {

// Everything the Convert and Grid Maker workspaces let the user set. Numbers
// the user types stay the typed text and are parsed only by
// validate_preset_options. The declaration order is the key order named by
// the reader's unknown-key error.
struct Options {
  std::uint32_t version = 1;
  std::string tool = "Convert";
  std::string operation = "Video";
  Codec codec = Codec::H264;
  std::uint8_t crf = 18;
  std::string width;  // empty keeps the source size
  std::string height;
  std::string fps = "24";
  std::string first = "1001";
  bool timecode = false;
  bool frame_number = false;
  std::string gif_fps = "15";
  bool gif_loop = true;
  GifQuality gif_quality = GifQuality::Balanced;
  std::uint8_t prores_profile = 2;
  ImageFormat image_format = ImageFormat::Png;
  std::string jpeg_quality = "90";
  std::string columns = "4";
  std::string rows = "5";
  std::string cell_width = "640";
  std::string cell_height = "360";
  std::string grid_sizing = "원본 기준";
  std::string grid_background = "black";
  bool grid_filename = false;
  Purpose color_purpose = Purpose::Custom;
  // The default depends on the environment at the time, so
  // default_preset_options() fills it; absent only after reading JSON null.
  std::optional<std::filesystem::path> config;
  std::string input_space = "ACES - ACEScg";
  std::string output_space = "Output - Rec.709";
  std::string plane = "beauty";
  bool all_planes = false;
  std::string threshold = "0.32";
  std::string minimum = "0.5";
  std::string workers = "2";
  std::string retries = "1";
  std::string quality = "best";

  bool operator==(const Options&) const = default;
};

// The default record, with `config` resolved anew on every call.
Options default_preset_options();

// The record as a JSON object (keys in byte order, as every nlohmann::json
// object keeps them). Fails only on a `config` path that is not UTF-8.
Result<nlohmann::json> serialize_preset_options(const Options& options);
// The same, moving the record's texts into the value instead of copying.
Result<nlohmann::json> serialize_preset_options_owned(Options options);

// Reads any subset of the 35 keys; missing keys take the values of one fresh
// default_preset_options() call. The first fault, in key order, is the error.
Result<Options> read_preset_options(const nlohmann::json& value);

// Nothing, "{label} 값 오류" when `text` is not a decimal number, or
// "{label} 범위 오류" when it is not finite or outside [min, max].
Status check_decimal_field(std::string_view label, std::string_view text, double min, double max);

// A grid background colour: "black", "white", "gray" or "#" and six hex
// digits, once Unicode white space is trimmed from both ends.
bool is_grid_background(std::string_view text);

// Nothing when the record is usable, else the text of the first failing
// check.
Status validate_preset_options(const Options& options);

// A saved preset; `options` stays the JSON value that was saved and is read
// only when the preset is applied.
struct Preset {
  std::string name;
  nlohmann::json options;
};

// One preset as the presets list holds it: an object with "name" and
// "options" (other members skipped) or a [name, options] pair. A key given
// twice cannot be seen in a parsed value; parse the text with
// parse_json(text, true) to refuse it.
Result<Preset> read_preset(const nlohmann::json& value);
// A JSON array of presets; the first element that fails fails the list.
Result<std::vector<Preset>> read_preset_list(const nlohmann::json& value);

// A fresh copy of the built-in preset "simple", "aces_default" or "qa_hq";
// the name is compared exactly.
std::optional<nlohmann::json> lookup_builtin_preset(std::string_view name);

// A new validated record: `current` with the built-in preset `name` applied.
Result<Options> apply_builtin_preset(const Options& current, std::string_view name);

// A new validated record: `current` with the members of a saved preset's
// options object laid over it ("inputSpace", "outputSpace" and
// "colorPurpose" accepted for their snake_case keys).
Result<Options> merge_preset_options(const Options& current, const nlohmann::json& preset_options);

}  // namespace vlmr
