/*
 * Converts between the State in memory and its JSON file. Loading opens and size-checks the file,
 * then runs its text through StateReader, which checks each value against the record tables as the
 * parser meets it and builds a Json document alongside. The *_from functions turn that document
 * into a State and rely on those checks having passed. Saving goes the other way: the *_value
 * functions build an ordered document, which becomes text and is then written atomically. Errors
 * travel back as Result or Status, and a file that fails to load is not written to.
 */
#include "app/workspace/state_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "files/file_publish.h"
#include "files/record_file.h"
#include "foundation/errors.h"
#include "foundation/json_io.h"
#include "foundation/paths.h"
#include "foundation/text.h"

namespace vlmr {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

// What a position of the file must hold.
enum class Expect {
  // Accepts whatever stands there, nested values included; used for preset options and for the
  // values of unknown keys.
  Any,
  StateRecord,
  SettingsRecord,
  ItemRecord,
  PresetRecord,
  ItemList,
  // The undo list is null when there is nothing to restore, which differs from an empty list.
  ItemListOrNull,
  PresetList,
  U8,
  U32,
  U64,
  Text,
  PathOrNull,
  Bool,
};

// Records are the kinds whose keys are checked against record_fields.
bool is_record(Expect e) {
  return e == Expect::StateRecord || e == Expect::SettingsRecord || e == Expect::ItemRecord ||
         e == Expect::PresetRecord;
}

// Callers pass record kinds alone, so the default stands for PresetRecord.
std::string_view record_name(Expect e) {
  switch (e) {
    case Expect::StateRecord:
      return "struct State";
    case Expect::SettingsRecord:
      return "struct Settings";
    case Expect::ItemRecord:
      return "struct LibraryItem";
    default:
      return "struct Preset";
  }
}

// A missing key that is not required leaves the default of the State or Settings member in place.
struct Field {
  std::string_view key;
  Expect expect;
  bool required = false;
};

// Takes a record kind. The tables are static, so the returned reference stays valid. A new field
// needs an entry here, a line in the matching *_from function and one in the writer; without the
// entry its value would be accepted unchecked.
const std::vector<Field>& record_fields(Expect record) {
  static const std::vector<Field> state = {{"schema", Expect::U32},
                                           {"library", Expect::ItemList},
                                           {"history", Expect::ItemList},
                                           {"presets", Expect::PresetList},
                                           {"settings", Expect::SettingsRecord},
                                           {"library_undo", Expect::ItemListOrNull}};
  static const std::vector<Field> settings = {{"language", Expect::Text},
                                              {"theme", Expect::Text},
                                              {"background_image", Expect::PathOrNull},
                                              {"crf", Expect::U8},
                                              {"output_dir", Expect::PathOrNull},
                                              {"ocio_config", Expect::PathOrNull},
                                              {"workers", Expect::U64},
                                              {"retries", Expect::U64},
                                              {"auto_copy_gif", Expect::Bool},
                                              {"error_reporting_enabled", Expect::Bool}};
  // The path is Text and not PathOrNull because an item without a path is refused, while its
  // source may be null.
  static const std::vector<Field> item = {{"path", Expect::Text, true},
                                          {"source", Expect::PathOrNull},
                                          {"created_at", Expect::U64, true},
                                          {"kind", Expect::Text, true}};
  static const std::vector<Field> preset = {{"name", Expect::Text, true},
                                            {"options", Expect::Any, true}};
  switch (record) {
    case Expect::StateRecord:
      return state;
    case Expect::SettingsRecord:
      return settings;
    case Expect::ItemRecord:
      return item;
    default:
      return preset;
  }
}

// The wording after "expected" in fault messages; the three list kinds read the same.
std::string_view expected_text(Expect e) {
  switch (e) {
    case Expect::U8:
      return "u8";
    case Expect::U32:
      return "u32";
    case Expect::U64:
      return "u64";
    case Expect::Text:
      return "a string";
    case Expect::PathOrNull:
      return "path string";
    case Expect::Bool:
      return "a boolean";
    case Expect::ItemList:
    case Expect::PresetList:
    case Expect::ItemListOrNull:
      return "a sequence";
    default:
      return record_name(e);
  }
}

// The largest number allowed for U8, U32 or U64, the kinds scalar passes in.
std::uint64_t max_of(Expect e) {
  if (e == Expect::U8) return 255;
  if (e == Expect::U32) return std::numeric_limits<std::uint32_t>::max();
  return std::numeric_limits<std::uint64_t>::max();
}

// Feeds the parser and tells how far it has read, so that type faults can
// name their line and column like syntax faults do.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  const char* base = nullptr;
  // Points at the reader's counter. The parser works on copies of the iterator, and through this
  // pointer they all report to the same place.
  std::size_t* consumed = nullptr;

  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    // The count is worked out from the position rather than added to, so a copy that advances over
    // the same byte does not count it twice.
    ++at;
    *consumed = static_cast<std::size_t>(at - base);
    return *this;
  }
  CountingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  // The position alone decides; both ends of the range share base and counter.
  bool operator==(const CountingIterator& o) const { return at == o.at; }
  bool operator!=(const CountingIterator& o) const { return at != o.at; }
};

// Checks every value against the record rules while the document is read,
// and builds the document alongside.
class StateReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // The document is built straight into out, which must outlive the reader, as must the text. With
  // false the builder reports its errors by return value where it can, and syntax errors come to
  // parse_error below.
  StateReader(std::string_view text, Json& out) : text_(text), dom_(out, false) {}

  std::size_t consumed = 0;
  // The first fault found; later ones do not replace it.
  std::optional<std::string> error;

  // In each value handler the check runs first and the builder second, so a refused value is not
  // added. Returning false makes the parser stop.
  bool null() { return scalar(Json(nullptr)) && dom_.null(); }
  bool boolean(bool v) { return scalar(Json(v)) && dom_.boolean(v); }
  // A number is known to end only once the reader has seen the byte after
  // it; the fault is placed on its last digit.
  bool number_integer(number_integer_t v) { return scalar(Json(v), 1) && dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) {
    return scalar(Json(v), 1) && dom_.number_unsigned(v);
  }
  // A fraction never fits the integer kinds: 1.0 for "crf" is an invalid type. The parser also
  // delivers whole numbers beyond 64 bits here, so those are refused the same way.
  bool number_float(number_float_t v, const string_t& s) {
    return scalar(Json(v), 1) && dom_.number_float(v, s);
  }
  bool string(string_t& v) { return scalar(Json(v)) && dom_.string(v); }
  // The parser's handler interface asks for this, but JSON text has no binary values.
  bool binary(binary_t& v) { return dom_.binary(v); }

  // The kind comes from the surrounding container, so it must be read before push makes the new
  // object the innermost one.
  bool start_object(std::size_t n) {
    const Expect e = next_expect();
    if (!is_record(e) && e != Expect::Any) return fault_type("map", e);
    if (!push(e)) return false;
    return dom_.start_object(n);
  }
  // Sets what the following value must be: after "crf" the frame expects U8. Keys of objects under
  // Any are neither looked up nor checked for duplicates.
  bool key(string_t& k) {
    Frame& f = frames_.back();
    if (is_record(f.expect)) {
      if (!f.seen.insert(k).second) return fault(fmt::format("duplicate field `{}`", k));
      f.value_expect = Expect::Any;  // unknown keys are skipped
      for (const auto& field : record_fields(f.expect))
        if (field.key == k) f.value_expect = field.expect;
    }
    return dom_.key(k);
  }
  // Keys may come in any order, so a missing one is known only at the closing brace. An item
  // without "kind" fails with "missing field `kind`".
  bool end_object() {
    const Frame& f = frames_.back();
    if (is_record(f.expect)) {
      for (const auto& field : record_fields(f.expect))
        if (field.required && !f.seen.contains(std::string(field.key)))
          return fault(fmt::format("missing field `{}`", field.key));
    }
    frames_.pop_back();
    return dom_.end_object();
  }
  // A list where a record belongs is refused: a file starting with "[" gives "invalid type:
  // sequence, expected struct State".
  bool start_array(std::size_t n) {
    const Expect e = next_expect();
    if (e != Expect::Any && e != Expect::ItemList && e != Expect::ItemListOrNull &&
        e != Expect::PresetList)
      return fault_type("sequence", e);
    if (!push(e)) return false;
    return dom_.start_array(n);
  }
  // Removing the frame makes the parent decide again, so the next element of an outer list is
  // checked by that list's kind.
  bool end_array() {
    frames_.pop_back();
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (!error) {
      // Syntax errors carry a position that can be turned into line and column. Others, such as
      // the range error for 1e999, have just their own text.
      if (const auto* pe = dynamic_cast<const Json::parse_error*>(&e))
        error = json_parse_error_text(text_, *pe);
      else
        error = e.what();
    }
    return false;
  }

 private:
  // One open object or array. value_expect belongs to the latest key of a record and is replaced
  // by each new key; seen holds the record's keys so far, for the duplicate and required checks.
  struct Frame {
    Expect expect;
    Expect value_expect = Expect::Any;
    std::set<std::string> seen;
  };

  // What the next value must be. For {"library":[{ the first brace has no frame and gives
  // StateRecord, the key makes the bracket an ItemList, and the second brace inside that list
  // gives ItemRecord. Below Any everything stays Any.
  Expect next_expect() const {
    if (frames_.empty()) return Expect::StateRecord;
    const Frame& f = frames_.back();
    switch (f.expect) {
      case Expect::ItemList:
      case Expect::ItemListOrNull:
        return Expect::ItemRecord;
      case Expect::PresetList:
        return Expect::PresetRecord;
      case Expect::Any:
        return Expect::Any;
      default:
        return f.value_expect;
    }
  }

  bool push(Expect e) {
    // Objects and arrays both count, under Any too, so preset options cannot nest without bound.
    if (frames_.size() >= kStateFileDepthLimit) return fault("recursion limit exceeded");
    frames_.push_back(Frame{e});
    return true;
  }

  // Returns false in every case, so handlers can return it directly. The lookahead takes back the
  // byte read after a number: in "300," four bytes are consumed and the fault is placed at 3, the
  // end of the digits. The comparison keeps the subtraction from wrapping below zero.
  bool fault(std::string message, std::size_t lookahead = 0) {
    if (!error)
      error = json_error_at(message, text_, consumed >= lookahead ? consumed - lookahead : 0);
    return false;
  }
  bool fault_type(std::string_view found, Expect e) {
    return fault(fmt::format("invalid type: {}, expected {}", found, expected_text(e)));
  }

  // Checks a value that is no object or array against the kind expected here, and leaves breaking
  // out of the switch to mean a wrong type.
  bool scalar(const Json& v, std::size_t lookahead = 0) {
    const Expect e = next_expect();
    switch (e) {
      case Expect::Any:
        return true;
      case Expect::U8:
      case Expect::U32:
      case Expect::U64:
        // Numbers without a minus sign arrive as unsigned. For "crf" 255 passes and 300 is an
        // invalid value, so the later cast to eight bits loses nothing.
        if (v.is_number_unsigned()) {
          if (v.get<std::uint64_t>() > max_of(e))
            return fault(fmt::format("invalid value: {}, expected {}", describe_json_value(v),
                                     expected_text(e)),
                         lookahead);
          return true;
        }
        // True for unsigned numbers too, but those have returned above; what is left is written
        // with a minus sign, such as -5, and is called an invalid value rather than a wrong type.
        if (v.is_number_integer())
          return fault(fmt::format("invalid value: {}, expected {}", describe_json_value(v),
                                   expected_text(e)),
                       lookahead);
        break;
      case Expect::Text:
        if (v.is_string()) return true;
        break;
      case Expect::PathOrNull:
        if (v.is_string() || v.is_null()) return true;
        break;
      case Expect::Bool:
        if (v.is_boolean()) return true;
        break;
      case Expect::ItemListOrNull:
        if (v.is_null()) return true;
        break;
      // Records and plain lists accept no scalar, so null for "library" is a fault although null
      // for "library_undo" is not.
      default:
        break;
    }
    return fault(json_invalid_type_text(v, expected_text(e)), lookahead);
  }

  std::string_view text_;
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  // The open containers, innermost last; empty before the root object starts and after it ends.
  std::vector<Frame> frames_;
};

// Expects null or a string, which PathOrNull has ensured; other types would make get throw.
std::optional<fs::path> optional_path(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return fs::path(v.get<std::string>());
}

LibraryItem item_from(const Json& v) {
  LibraryItem item;
  // Keys that match nothing are ignored, so unknown ones are gone from the file after the next
  // save.
  for (const auto& [key, value] : v.items()) {
    if (key == "path") item.path = value.get<std::string>();
    if (key == "source") item.source = optional_path(value);
    if (key == "created_at") item.created_at = value.get<std::uint64_t>();
    if (key == "kind") item.kind = value.get<std::string>();
  }
  return item;
}

std::vector<LibraryItem> items_from(const Json& v) {
  std::vector<LibraryItem> items;
  items.reserve(v.size());
  for (const auto& element : v) items.push_back(item_from(element));
  return items;
}

Settings settings_from(const Json& v) {
  // Starts from the defaults, and keys absent from the file leave them as they are.
  Settings s;
  for (const auto& [key, value] : v.items()) {
    if (key == "language") s.language = value.get<std::string>();
    if (key == "theme") s.theme = value.get<std::string>();
    if (key == "background_image") s.background_image = optional_path(value);
    if (key == "crf") s.crf = static_cast<std::uint8_t>(value.get<std::uint64_t>());
    if (key == "output_dir") s.output_dir = optional_path(value);
    if (key == "ocio_config") s.ocio_config = optional_path(value);
    if (key == "workers") s.workers = value.get<std::uint64_t>();
    if (key == "retries") s.retries = value.get<std::uint64_t>();
    if (key == "auto_copy_gif") s.auto_copy_gif = value.get<bool>();
    if (key == "error_reporting_enabled") s.error_reporting_enabled = value.get<bool>();
  }
  return s;
}

// Takes the document by mutable reference because preset options are moved out of it; it must not
// be read for them afterwards.
State state_from(Json& v) {
  State state;
  for (auto& [key, value] : v.items()) {
    if (key == "schema") state.schema = static_cast<std::uint32_t>(value.get<std::uint64_t>());
    if (key == "library") state.library = items_from(value);
    if (key == "history") state.history = items_from(value);
    if (key == "settings") state.settings = settings_from(value);
    // Null leaves the undo copy absent, while [] gives a present but empty one, which a restore
    // still takes up.
    if (key == "library_undo" && !value.is_null()) state.library_undo = items_from(value);
    if (key == "presets") {
      for (auto& p : value) {
        Preset preset;
        // Both keys are required by the record table, so at finds them.
        preset.name = p.at("name").get<std::string>();
        preset.options = std::move(p.at("options"));
        state.presets.push_back(std::move(preset));
      }
    }
  }
  return state;
}

// A file name can hold any bytes, but JSON text must be UTF-8. One such path fails the whole save,
// and that happens before anything is written.
Result<OrderedJson> path_value(const fs::path& p) {
  if (!is_valid_utf8(p.native())) return fail("path contains invalid UTF-8 characters");
  return OrderedJson(p.native());
}

Result<OrderedJson> optional_path_value(const std::optional<fs::path>& p) {
  if (!p) return OrderedJson(nullptr);
  return path_value(*p);
}

Result<OrderedJson> items_value(const std::vector<LibraryItem>& items) {
  // Made an array from the start, so no items are written as [] and not as null, which the reader
  // would refuse for "library".
  OrderedJson list = OrderedJson::array();
  for (const auto& item : items) {
    auto path = path_value(item.path);
    if (!path) return std::move(path).take_error();
    auto source = optional_path_value(item.source);
    if (!source) return std::move(source).take_error();
    // The ordered document keeps keys as they are added, so the order of these assignments is the
    // order in the file.
    OrderedJson entry = OrderedJson::object();
    entry["path"] = std::move(*path);
    entry["source"] = std::move(*source);
    entry["created_at"] = item.created_at;
    entry["kind"] = item.kind;
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace

State default_state() { return State{}; }

Result<State> parse_state_text(std::string_view text) {
  Json document;
  StateReader reader(text, document);
  // Both ends share the text's start and the reader's counter, so faults raised inside the reader
  // know how far parsing has come.
  CountingIterator first{text.data(), text.data(), &reader.consumed};
  CountingIterator last{text.data() + text.size(), text.data(), &reader.consumed};
  bool ok = false;
  try {
    // The last argument makes the parser refuse anything but white space after the document.
    ok = Json::sax_parse(first, last, &reader, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    if (!reader.error) reader.error = e.what();
  }
  // A stop without a message still has to fail, hence the fallback text. Only a fully checked
  // document reaches state_from.
  if (!ok || reader.error) return fail(reader.error.value_or("invalid JSON"));
  return state_from(document);
}

// Builds the complete text in memory and returns the first path error met, so a caller gets either
// a whole file or none.
Result<std::string> state_file_text(const State& state) {
  OrderedJson root = OrderedJson::object();
  root["schema"] = state.schema;
  auto library = items_value(state.library);
  if (!library) return std::move(library).take_error();
  root["library"] = std::move(*library);
  auto history = items_value(state.history);
  if (!history) return std::move(history).take_error();
  root["history"] = std::move(*history);
  OrderedJson presets = OrderedJson::array();
  for (const auto& preset : state.presets) {
    OrderedJson entry = OrderedJson::object();
    entry["name"] = preset.name;
    // A plain json object keeps its keys in byte order; the copy keeps it.
    entry["options"] = OrderedJson(preset.options);
    presets.push_back(std::move(entry));
  }
  root["presets"] = std::move(presets);
  const Settings& s = state.settings;
  OrderedJson settings = OrderedJson::object();
  settings["language"] = s.language;
  settings["theme"] = s.theme;
  auto background = optional_path_value(s.background_image);
  if (!background) return std::move(background).take_error();
  settings["background_image"] = std::move(*background);
  settings["crf"] = s.crf;
  auto output_dir = optional_path_value(s.output_dir);
  if (!output_dir) return std::move(output_dir).take_error();
  settings["output_dir"] = std::move(*output_dir);
  auto ocio = optional_path_value(s.ocio_config);
  if (!ocio) return std::move(ocio).take_error();
  settings["ocio_config"] = std::move(*ocio);
  settings["workers"] = s.workers;
  settings["retries"] = s.retries;
  settings["auto_copy_gif"] = s.auto_copy_gif;
  settings["error_reporting_enabled"] = s.error_reporting_enabled;
  root["settings"] = std::move(settings);
  if (state.library_undo) {
    auto undo = items_value(*state.library_undo);
    if (!undo) return std::move(undo).take_error();
    root["library_undo"] = std::move(*undo);
  } else {
    // Written out as null, which reads back as an absent undo copy.
    root["library_undo"] = nullptr;
  }
  return dump_json(root, 2);
}

Result<StateStore> load_state_file(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(io_error_text(ec));
  const fs::path file = folder / kStateFileName;
  struct stat entry;
  if (::lstat(file.c_str(), &entry) != 0) {
    // Only a missing entry is a missing file; a dangling link or an
    // unreadable folder must not let the first save replace the user's file.
    if (errno == ENOENT) return StateStore{folder, default_state()};
    return fail(last_io_error_text());
  }
  // O_NONBLOCK keeps the open from hanging on a named pipe, and O_NOCTTY keeps a terminal from
  // becoming the controlling one. Links are followed, so a link to a regular file loads.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(last_io_error_text());
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // Asked of the open descriptor, so the type and size belong to the very file that is read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail(last_io_error_text());
  if (!S_ISREG(st.st_mode)) return fail("설정 파일이 일반 파일이 아닙니다.");
  if (static_cast<std::uint64_t>(st.st_size) > kStateFileSizeLimit)
    return fail("설정 파일이 너무 큽니다.");
  auto text = read_up_to(fd, kStateFileSizeLimit);
  if (!text) return std::move(text).take_error();
  // The size is checked again on the bytes read, since the file can grow after fstat.
  if (text->size() > kStateFileSizeLimit) return fail("설정 파일이 너무 큽니다.");
  auto state = parse_state_text(*text);
  if (!state) return fail(format_state_parse_error(state.error()));
  // Checked after parsing, so a malformed file is reported as a parse error first. A file without
  // "schema" is judged by the member's default.
  if (state->schema != 1) return fail("지원하지 않는 설정 버전입니다. 원본을 유지합니다.");
  return StateStore{folder, std::move(*state)};
}

// The text is made before the file is touched, so a path that cannot be written as JSON leaves the
// old file in place.
Status save_state_file(const StateStore& store) {
  auto text = state_file_text(store.state);
  if (!text) return std::move(text).take_error();
  return write_file_atomic(store.folder / kStateFileName, *text);
}

// The OCIO path worth storing: none when it names the configuration that resolve_ocio_config finds
// anyway, so the setting keeps following that default instead of fixing today's path.
std::optional<fs::path> settings_ocio_path(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  const fs::path fallback = resolve_ocio_config();
  if (path->native() == fallback.native() || same_path_components(*path, fallback))
    return std::nullopt;
  return path;
}

std::string format_state_parse_error(std::string_view json_error) {
  return fmt::format("설정 파일 파싱 실패 (원본 유지): {}", json_error);
}
std::string format_batch_report_error(std::string_view json_error) {
  return fmt::format("일괄 결과 보고서 오류: {}", json_error);
}
std::string format_result_check_error(std::string_view system_error) {
  return fmt::format("완료 결과 확인 실패: {}", system_error);
}

}  // namespace vlmr
