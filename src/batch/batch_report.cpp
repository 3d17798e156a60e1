/*
 * Writes batch reports as JSON, reads them back and checks them against limits and the folder they
 * belong to. Writing builds a JSON value after testing that the paths are valid UTF-8. Reading is
 * driven by the JSON library's parse events: ReportReader keeps a stack of open containers,
 * derives from it what the next value must be, and fills a BatchReport as values complete. Its
 * first error stops the parse and is reported with a position. The limits and the folder check are
 * separate calls, so parsing alone does not apply them.
 */
#include "batch/batch_report.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <exception>
#include <iterator>
#include <utility>
#include <vector>

#include "files/file_publish.h"
#include "foundation/errors.h"
#include "foundation/json_io.h"
#include "foundation/text.h"

namespace vlmr {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// ---- Report writing ----------------------------------------------------------

Status check_outcome_paths(const Outcome& outcome) {
  // A POSIX path may hold any bytes, but a JSON string must be UTF-8, and the library's dump
  // throws on anything else by default. Both paths are tested before either is put into a JSON
  // value.
  if (!is_valid_utf8(outcome.source.native()) || !is_valid_utf8(outcome.output.native()))
    return fail(std::string(kInvalidUtf8PathText));
  return {};
}

template <class J>
J error_value(const Outcome& outcome) {
  // A job without an error gets an explicit null, so the field is present either way. The template
  // serves both the ordered and the plain JSON type.
  return outcome.error ? J(*outcome.error) : J(nullptr);
}

// ---- Report reading ----------------------------------------------------------

// Hands the report's bytes to the JSON reader one at a time and remembers
// the last one taken, so that a record error can tell where reading stopped.
class TrackedBytes {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  TrackedBytes() = default;
  // The library copies and moves iterators freely; since the copies share one last_taken pointer,
  // the position survives outside them.
  TrackedBytes(const char* at, const char** last_taken) : at_(at), last_taken_(last_taken) {}
  char operator*() const {
    *last_taken_ = at_;
    // Reading a byte is what records it. Stepping past one does not, so the end iterator, which is
    // compared but not read, leaves no mark.
    return *at_;
  }
  TrackedBytes& operator++() {
    ++at_;
    return *this;
  }
  TrackedBytes operator++(int) {
    TrackedBytes before = *this;
    ++at_;
    return before;
  }
  // The end is found by position alone, so a zero byte in the text does not end it.
  bool operator==(const TrackedBytes& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  const char** last_taken_ = nullptr;
};

// Reads a BatchReport from the JSON reader's events without building a
// document first.
class ReportReader {
 public:
  explicit ReportReader(std::string_view bytes) : bytes_(bytes) {}

  // Good for one call per reader: it moves the report out and does not reset the stack or the
  // error.
  Result<BatchReport> read() {
    const char* begin = bytes_.data();
    bool parsed = false;
    try {
      parsed = Json::sax_parse(TrackedBytes(begin, &last_taken_),
                               TrackedBytes(begin + bytes_.size(), &last_taken_), this);
    } catch (const std::exception& e) {
      // An exception out of the parse is passed on with its own text and no added position.
      return fail(e.what());
    }
    // The event only set a flag, so the bytes are parsed a second time by parse_json to get its
    // error. Should that parse succeed, the general text below is used.
    if (syntax_error_) {
      // The document reader words and places syntax errors the same way as
      // every other JSON reader of the system.
      auto document = parse_json(bytes_);
      if (!document) return std::move(document).take_error();
      return fail(positioned("invalid JSON"));
    }
    // parsed is also false when one of the events returned false; error_ then holds the reason.
    if (!parsed || error_) return fail(positioned(error_ ? *error_ : "invalid JSON"));
    return std::move(report_);
  }

  // The reader's event interface.
  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool value) { return scalar(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return scalar(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return scalar(Json(value)); }
  bool number_float(Json::number_float_t value, const std::string&) { return scalar(Json(value)); }
  // Scalars of all types are wrapped in Json so that one function can check them and a type error
  // can describe the value found.
  bool string(std::string& value) { return scalar(Json(std::move(value))); }
  bool binary(Json::binary_t&) { return scalar(Json::binary({})); }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name);
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    syntax_error_ = true;
    return false;
  }

 private:
  // What the next value is read as.
  enum class Slot { Report, Jobs, Cancelled, Outcome, Source, Output, Error, Ignore, Extra };
  enum class Kind { ReportObject, ReportArray, JobsArray, OutcomeObject, OutcomeArray };
  // One open container. An array tells its next value by count, an object by pending, which key()
  // sets.
  struct Frame {
    Kind kind;
    std::size_t count = 0;        // elements read (arrays)
    Slot pending = Slot::Ignore;  // slot of the value after the last key (objects)
    unsigned seen = 0;            // fields read (objects), one bit per slot
  };

  // Jobs has the value 1 and Cancelled 2, so a report object with both fields read has seen == 6.
  static unsigned bit(Slot slot) { return 1u << static_cast<unsigned>(slot); }

  // Both forms of a record are accepted: an object, whose last key names the slot, and an array,
  // whose position does. In the report array, position 0 is the jobs, 1 the cancelled flag, and
  // more is an error.
  Slot next_slot() const {
    if (frames_.empty()) return Slot::Report;
    const Frame& top = frames_.back();
    switch (top.kind) {
      case Kind::ReportObject:
      case Kind::OutcomeObject:
        return top.pending;
      case Kind::ReportArray:
        return top.count == 0 ? Slot::Jobs : top.count == 1 ? Slot::Cancelled : Slot::Extra;
      case Kind::JobsArray:
        return Slot::Outcome;
      case Kind::OutcomeArray:
        return top.count == 0   ? Slot::Source
               : top.count == 1 ? Slot::Output
               : top.count == 2 ? Slot::Error
                                : Slot::Extra;
    }
    return Slot::Ignore;
  }

  static std::string_view expected(Slot slot) {
    switch (slot) {
      case Slot::Report:
        return "struct BatchReport";
      case Slot::Jobs:
        return "a sequence";
      case Slot::Cancelled:
        return "a boolean";
      case Slot::Outcome:
        return "struct Outcome";
      default:
        return "a string";
    }
  }

  // Returns false so that an event can pass it straight on; that ends the parse at once, which
  // leaves last_taken_ near the fault for positioned().
  bool stop(std::string message) {
    error_ = std::move(message);
    return false;
  }

  bool type_error(const Json& found, Slot slot) {
    return stop(json_invalid_type_text(found, expected(slot)));
  }

  // One value of the current slot is complete.
  void value_done() {
    // The stack is empty once the report itself has closed, and there is no parent to count in.
    if (frames_.empty()) return;
    Frame& top = frames_.back();
    ++top.count;
    // Forgets the last key, so that its slot does not carry over to a later value.
    top.pending = Slot::Ignore;
  }

  bool scalar(Json value) {
    // Values inside a skipped member are not counted one by one; close() counts the member once
    // when its outermost container ends.
    if (skip_depth_ > 0) return true;
    const Slot slot = next_slot();
    switch (slot) {
      case Slot::Ignore:
        break;
      case Slot::Extra:
        return stop("trailing characters");
      case Slot::Cancelled:
        if (!value.is_boolean()) return type_error(value, slot);
        report_.cancelled = value.get<bool>();
        break;
      case Slot::Source:
      case Slot::Output:
        if (!value.is_string()) return type_error(value, slot);
        (slot == Slot::Source ? outcome_.source : outcome_.output) =
            fs::path(value.get<std::string>());
        break;
      case Slot::Error:
        if (value.is_null()) {
          // null and a field left out of an object both mean that the job had no error.
          outcome_.error.reset();
        } else if (value.is_string()) {
          outcome_.error = value.get<std::string>();
        } else {
          return type_error(value, slot);
        }
        break;
      default:
        // The slots left are the report, the job list and a single job, which need a container and
        // not a scalar.
        return type_error(value, slot);
    }
    value_done();
    return true;
  }

  bool open(bool array) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    const Slot slot = next_slot();
    if (slot == Slot::Ignore) {
      // Depth 1 stands for the unknown member's own container. Nested ones raise it and close()
      // lowers it: for [[1]] it goes 1, 2, 1, 0. No frame is pushed meanwhile.
      skip_depth_ = 1;
      return true;
    }
    if (slot == Slot::Extra) return stop("trailing characters");
    if (slot == Slot::Report) {
      frames_.push_back({array ? Kind::ReportArray : Kind::ReportObject});
    } else if (slot == Slot::Outcome) {
      // Starts from an empty Outcome, because an object may omit its error and would otherwise
      // keep what the job before it left behind.
      outcome_ = Outcome{};
      frames_.push_back({array ? Kind::OutcomeArray : Kind::OutcomeObject});
    } else if (slot == Slot::Jobs && array) {
      // The job list must be an array; an object in its place falls through to the type error.
      frames_.push_back({Kind::JobsArray});
    } else {
      return type_error(array ? Json::array() : Json::object(), slot);
    }
    return true;
  }

  bool close() {
    if (skip_depth_ > 0) {
      if (--skip_depth_ == 0) value_done();
      return true;
    }
    // A copy, so it does not depend on the stack entry that is popped below.
    const Frame top = frames_.back();
    switch (top.kind) {
      case Kind::ReportObject:
        if (!(top.seen & bit(Slot::Jobs))) return stop("missing field `jobs`");
        if (!(top.seen & bit(Slot::Cancelled))) return stop("missing field `cancelled`");
        break;
      case Kind::ReportArray:
        if (top.count < 2)
          return stop(fmt::format("invalid length {}, expected struct BatchReport with 2 elements",
                                  top.count));
        break;
      case Kind::JobsArray:
        break;
      case Kind::OutcomeObject:
        // Source and output are required in an object, the error is not. The array form has no
        // names to go by and so needs all three elements.
        if (!(top.seen & bit(Slot::Source))) return stop("missing field `source`");
        if (!(top.seen & bit(Slot::Output))) return stop("missing field `output`");
        report_.jobs.push_back(std::move(outcome_));
        break;
      case Kind::OutcomeArray:
        if (top.count < 3)
          return stop(
              fmt::format("invalid length {}, expected struct Outcome with 3 elements", top.count));
        report_.jobs.push_back(std::move(outcome_));
        break;
    }
    frames_.pop_back();
    // Comes after the pop, when the parent is on top: closing a job must raise the count of the
    // job list, not that of the job.
    value_done();
    return true;
  }

  // "{message} at line {} column {}" just after the last byte the reader
  // took; a line break starts a new line at column 0.
  std::string positioned(std::string_view message) const {
    // Turns the pointer into a count of bytes taken. With empty input no byte was read and the
    // pointer is still null, which counts as 0.
    const std::size_t taken =
        last_taken_ ? static_cast<std::size_t>(last_taken_ - bytes_.data()) + 1 : 0;
    const JsonPosition at = json_position_of(bytes_, taken);
    return json_error_text(message, at.line, at.before);
  }

  std::string_view bytes_;
  const char* last_taken_ = nullptr;
  std::vector<Frame> frames_;
  std::size_t skip_depth_ = 0;  // depth inside a skipped unknown member
  BatchReport report_;
  Outcome outcome_;
  std::optional<std::string> error_;
  bool syntax_error_ = false;
};

bool ReportReader::key(std::string& name) {
  if (skip_depth_ > 0) return true;
  Frame& top = frames_.back();
  Slot slot = Slot::Ignore;
  if (top.kind == Kind::ReportObject) {
    if (name == "jobs") slot = Slot::Jobs;
    if (name == "cancelled") slot = Slot::Cancelled;
  } else {
    if (name == "source") slot = Slot::Source;
    if (name == "output") slot = Slot::Output;
    if (name == "error") slot = Slot::Error;
  }
  if (slot != Slot::Ignore) {
    // A known field may appear once. Unknown names are not tracked and may repeat.
    if (top.seen & bit(slot)) return stop(fmt::format("duplicate field `{}`", name));
    top.seen |= bit(slot);
  }
  // An unknown name sets Ignore, which makes scalar() or open() pass over its value.
  top.pending = slot;
  return true;
}

}  // namespace

// ---- Report --------------------------------------------------------------------

Result<std::string> write_batch_report(const BatchReport& report) {
  // The ordered type keeps fields as inserted, so the text has source, output, error and jobs
  // before cancelled. The plain type would sort them by name.
  nlohmann::ordered_json jobs = nlohmann::ordered_json::array();
  for (const Outcome& outcome : report.jobs) {
    if (auto paths = check_outcome_paths(outcome); !paths) return std::move(paths).take_error();
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["source"] = outcome.source.native();
    entry["output"] = outcome.output.native();
    entry["error"] = error_value<nlohmann::ordered_json>(outcome);
    jobs.push_back(std::move(entry));
  }
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["jobs"] = std::move(jobs);
  value["cancelled"] = report.cancelled;
  return dump_json(value, 2);
}

Result<Json> outcome_to_value(const Outcome& outcome) {
  // Tested here as well, so that an invalid path fails now and not when the value is dumped.
  if (auto paths = check_outcome_paths(outcome); !paths) return std::move(paths).take_error();
  return Json{{"source", outcome.source.native()},
              {"output", outcome.output.native()},
              {"error", error_value<Json>(outcome)}};
}

Result<Json> batch_report_to_value(const BatchReport& report) {
  Json jobs = Json::array();
  for (const Outcome& outcome : report.jobs) {
    auto value = outcome_to_value(outcome);
    // One job with an invalid path fails the whole report; no partial value is returned.
    if (!value) return std::move(value).take_error();
    jobs.push_back(std::move(*value));
  }
  return Json{{"jobs", std::move(jobs)}, {"cancelled", report.cancelled}};
}

Result<BatchReport> parse_batch_report(std::string_view bytes) {
  return ReportReader(bytes).read();
}

Result<std::string> read_batch_report_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_io_error_text());
  // The result is looked at after the close, so the descriptor is released when the read fails
  // too.
  auto read = read_up_to(fd, kBatchReportMaxBytes);
  ::close(fd);
  if (!read) return std::move(read).take_error();
  std::string bytes = std::move(*read);
  // A file of exactly kBatchReportMaxBytes is still accepted.
  if (bytes.size() > kBatchReportMaxBytes) return fail("일괄 결과 보고서 크기 제한 초과");
  return bytes;
}

Status check_batch_report_job_count(const BatchReport& report) {
  if (report.jobs.size() > kBatchReportMaxJobs) return fail("일괄 결과 항목 제한 초과");
  return {};
}

Status check_batch_report_outputs(const BatchReport& report, const fs::path& folder) {
  std::error_code error;
  // The folder is resolved as the outputs are, so a link on the way to it does not make the
  // comparison below fail.
  const fs::path root = fs::canonical(folder, error);
  if (error) return fail(io_error_text(error));
  for (const Outcome& job : report.jobs) {
    // A failed job has no finished output to check.
    if (job.error) continue;
    // canonical fails on a path that does not exist, so this also proves that the output is there.
    const fs::path resolved = fs::canonical(job.output, error);
    if (error) return fail(fmt::format("완료 결과 확인 실패: {}", io_error_text(error)));
    struct stat st;
    // lstat looks at the entry itself, where canonical has already followed it. A link to another
    // file in the same folder would pass the parent test and is caught by this one.
    if (::lstat(job.output.c_str(), &st) != 0) return fail(last_io_error_text());
    // The output must lie directly in the folder: for the root /work, /work/a.mp4 passes and
    // /work/sub/a.mp4 does not.
    if (resolved.parent_path() != root || S_ISLNK(st.st_mode))
      return fail("일괄 결과가 작업 폴더 밖을 가리킵니다.");
  }
  return {};
}

}  // namespace vlmr
