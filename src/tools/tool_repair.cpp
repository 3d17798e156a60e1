/*
 * Installs downloaded media tools into generation folders under a per-user store and switches
 * between them through a small JSON pointer file. A repair takes the store lock, reads the
 * pointer, fetches a SHA256 manifest, fills a new folder with copied support files and verified
 * downloads, runs the tools, and replaces the pointer last, so a failure before that leaves the
 * active generation as it was. Rollback takes the same lock and swaps the pointer's two ids
 * without downloading anything. Lookups go from pointer to folder to tool file without the lock,
 * and treat any failure as no repaired tool.
 */
#include "tools/tool_repair.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "files/file_publish.h"
#include "files/record_file.h"
#include "foundation/errors.h"
#include "foundation/json_io.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "tools/tool_download.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPointerFile = "active.json";
constexpr std::string_view kLockFile = "repair.lock";
constexpr std::string_view kBadPointerFile = "도구 활성화 기록이 올바르지 않습니다.";
constexpr std::string_view kUnsupportedPointer = "지원하지 않는 도구 활성화 기록입니다.";
constexpr std::string_view kNoGeneration = "도구 폴더가 없습니다.";

using Json = nlohmann::json;

// The slash is not in this set, so an id made of these bytes is a single path component and cannot
// name something deeper or elsewhere.
bool is_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

Error invalid_type(const Json& value, std::string_view expected) {
  return fail(json_invalid_type_text(value, expected));
}

// A missing key and an explicit null both give an empty optional, which matches
// write_active_pointer writing null for an absent id. Any other non-string value, such as a
// number, is a type error.
Result<std::optional<std::string>> read_optional_id(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return invalid_type(*it, "a string");
  return std::optional<std::string>(it->get<std::string>());
}

// Checks types and the u32 range only; whether the schema, platform and ids are acceptable is
// decided by read_active_pointer. Keys other than the four read here are ignored.
Result<Pointer> pointer_from_value(const Json& value) {
  if (!value.is_object()) return invalid_type(value, "struct Pointer");
  Pointer pointer;
  auto schema = value.find("schema");
  if (schema == value.end()) return fail("missing field `schema`");
  // The JSON library stores non-negative parsed integers as unsigned, so a signed integer here is
  // negative. For example, -1 and 4294967296 are reported as out of range, 4294967295 passes, and
  // 1.5 falls through to the type error below.
  if (schema->is_number_integer() &&
      (!schema->is_number_unsigned() || schema->get<std::uint64_t>() > UINT32_MAX))
    return fail(fmt::format("invalid value: integer `{}`, expected u32", schema->dump()));
  if (!schema->is_number_unsigned()) return invalid_type(*schema, "u32");
  pointer.schema = static_cast<std::uint32_t>(schema->get<std::uint64_t>());

  auto platform = value.find("platform");
  if (platform == value.end()) return fail("missing field `platform`");
  if (!platform->is_string()) return invalid_type(*platform, "a string");
  pointer.platform = platform->get<std::string>();

  auto generation = read_optional_id(value, "generation");
  if (!generation) return std::move(generation).take_error();
  pointer.generation = std::move(*generation);
  auto previous = read_optional_id(value, "previous");
  if (!previous) return std::move(previous).take_error();
  pointer.previous = std::move(*previous);
  return pointer;
}

// An absent id is fine, since a pointer may have no active or no previous generation.
bool optional_id_is_safe(const std::optional<std::string>& id) {
  return !id || is_safe_generation_id(*id);
}

// Reads the whole pointer file through a descriptor that cannot follow a
// link swapped in after the caller's check, and never more than the limit.
Result<std::string> read_pointer_text(const fs::path& file) {
  // O_NOFOLLOW makes the open fail with ELOOP when the last path component is a link. O_NONBLOCK
  // keeps the open from waiting for a writer if the name has become a FIFO; the fstat below then
  // rejects it.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return fail(std::string(kBadPointerFile));
    return fail(last_io_error_text());
  }
  // Checks the opened descriptor rather than the name, so the answer holds for the very file that
  // is read next.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(std::string(kBadPointerFile));
  }
  auto text = read_up_to(fd, kMaxPointerBytes);
  ::close(fd);
  if (!text) return std::move(text).take_error();
  if (text->size() > kMaxPointerBytes) return fail(std::string(kBadPointerFile));
  return std::move(*text);
}

// One body serves both JSON kinds: ordered_json keeps the insertion order used below, while the
// plain json type sorts its keys.
template <class J>
J receipt_json(const RepairReceipt& receipt) {
  J tools = J::array();
  for (const auto& health : receipt.tools) {
    // The choice is made at compile time, so each instantiation only builds health rows of its own
    // JSON type.
    if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
      tools.push_back(health_to_ordered(health));
    } else {
      tools.push_back(health_to_value(health));
    }
  }
  J out = J::object();
  out["action"] = receipt.action;
  out["generation"] = receipt.generation ? J(*receipt.generation) : J(nullptr);
  out["previous"] = receipt.previous ? J(*receipt.previous) : J(nullptr);
  out["installed"] = receipt.installed;
  out["tools"] = std::move(tools);
  return out;
}

}  // namespace

// Precondition for joining an id to the store path. "." and ".." consist of allowed bytes, so they
// need their own test; a 128-byte id passes and a 129-byte one does not.
bool is_safe_generation_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  for (char c : id)
    if (!is_id_byte(c)) return false;
  return true;
}

fs::path tool_store_dir(const fs::path& data_dir) { return data_dir / "tool-repair" / "linux"; }

// Creates the store folder first because the lock file lives inside it. An existing folder is not
// an error for create_directories. Hold the returned lock across both reading and replacing the
// pointer, as repair_tools and rollback_tools do.
Result<ToolRepairLock> lock_tool_repair(const fs::path& store_dir) {
  std::error_code error;
  fs::create_directories(store_dir, error);
  if (error) return fail(io_error_text(error));

  LockOptions options;
  options.mode = 0666;
  return lock_file_or_refuse(
      store_dir / kLockFile, options,
      {"안전하지 않은 도구 잠금 파일입니다.", "다른 도구 복구 작업이 실행 중입니다."});
}

// Three outcomes: an error for an unusable pointer, an empty optional when there is no pointer
// file, and otherwise a pointer whose schema, platform and ids have been checked.
Result<std::optional<Pointer>> read_active_pointer(const fs::path& store_dir) {
  const fs::path file = store_dir / kPointerFile;
  struct stat st;
  // stat follows links, so a link whose target is gone counts as no pointer, just like a missing
  // file. The lstat below looks at the name itself and refuses a link that does resolve.
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Pointer>();
    return fail(last_io_error_text());
  }
  if (::lstat(file.c_str(), &st) != 0) return fail(last_io_error_text());
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxPointerBytes))
    return fail(std::string(kBadPointerFile));

  auto text = read_pointer_text(file);
  if (!text) return std::move(text).take_error();
  auto value = parse_json(*text, /*reject_duplicate_keys=*/true);
  if (!value) return std::move(value).take_error();
  auto pointer = pointer_from_value(*value);
  if (!pointer) return fail(json_data_error_text(pointer.error(), *text));

  // Ids are checked here as well as in generation_dir, so callers that only copy them into a new
  // pointer or a receipt also get ids of the allowed form.
  if (pointer->schema != 1 || pointer->platform != "linux" ||
      !optional_id_is_safe(pointer->generation) || !optional_id_is_safe(pointer->previous))
    return fail(std::string(kUnsupportedPointer));
  return std::optional<Pointer>(std::move(*pointer));
}

// Callers must hold the repair lock and must have finished the generation folder, because lookups
// follow the new pointer as soon as it is in place.
Status write_active_pointer(const fs::path& store_dir, const Pointer& pointer) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["schema"] = pointer.schema;
  value["platform"] = pointer.platform;
  value["generation"] = pointer.generation ? nlohmann::ordered_json(*pointer.generation) : nullptr;
  value["previous"] = pointer.previous ? nlohmann::ordered_json(*pointer.previous) : nullptr;
  return write_file_atomic(store_dir / kPointerFile, dump_json(value, 2), 0600);
}

// Turns an id into a folder path, and fails if the id is unsafe or the folder is missing.
Result<fs::path> generation_dir(const fs::path& store_dir, std::string_view id) {
  if (!is_safe_generation_id(id)) return fail("안전하지 않은 도구 폴더입니다.");
  fs::path folder = store_dir / id;
  struct stat st;
  // lstat does not follow links, so a link to a folder fails the S_ISDIR test below and is
  // refused.
  if (::lstat(folder.c_str(), &st) != 0) {
    // A deleted generation is the common case and deserves the plain text.
    if (errno == ENOENT) return fail(std::string(kNoGeneration));
    return fail(last_io_error_text());
  }
  if (!S_ISDIR(st.st_mode)) return fail(std::string(kNoGeneration));
  return folder;
}

// Folds errors into "nothing": a missing or damaged pointer, a null generation and a deleted
// folder all give nullopt, so lookups carry on without a repaired tool.
std::optional<fs::path> active_generation_dir(const fs::path& data_dir) {
  const fs::path store = tool_store_dir(data_dir);
  auto pointer = read_active_pointer(store);
  if (!pointer || !*pointer || !(*pointer)->generation) return std::nullopt;
  auto folder = generation_dir(store, *(*pointer)->generation);
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

// The name check comes first because the name is joined to the folder path. The result is a path
// to an existing regular file, not a promise that it runs; that was tested when the generation was
// made.
std::optional<fs::path> find_repaired_tool(std::string_view name) {
  if (!is_media_tool_name(name)) return std::nullopt;
  auto folder = active_generation_dir(state_dir());
  if (!folder) return std::nullopt;
  fs::path tool = *folder / name;
  struct stat st;
  if (::lstat(tool.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return tool;
}

// Writes to an open descriptor and leaves syncing to the caller. The ordered form keeps the
// receipt's keys in the order receipt_json inserts them.
Status write_repair_receipt(int fd, const RepairReceipt& receipt) {
  return write_all(fd, dump_json(receipt_json<nlohmann::ordered_json>(receipt), 2));
}

nlohmann::json repair_receipt_to_value(const RepairReceipt& receipt) {
  return receipt_json<Json>(receipt);
}

// ---- repair and rollback ----

namespace {

constexpr std::string_view kReceiptFile = "repair-receipt.json";

// A new generation folder, removed with its content unless kept.
class PendingGeneration {
 public:
  explicit PendingGeneration(fs::path path) : path_(std::move(path)) {}
  PendingGeneration(const PendingGeneration&) = delete;
  PendingGeneration& operator=(const PendingGeneration&) = delete;
  ~PendingGeneration() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  // Clearing the path is what disarms the destructor. path() is empty afterwards, so take the
  // folder name before calling this.
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

// Owns one descriptor and closes it on scope exit, which covers the many early returns in the copy
// and download loops. Copying is deleted because two owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Status sync_fd(int fd) {
  // A signal can interrupt fsync, so EINTR means try again; any other failure is reported.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(last_io_error_text());
  }
  return {};
}

// Every name in the folder, in the order the file system lists them.
Result<std::vector<std::string>> list_names(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return fail(last_io_error_text());
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared again after each entry because the work in the loop body may set it.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return fail(io_error_text(error));
  return names;
}

// Leaves schema and platform at the defaults of Pointer; read_active_pointer accepts only schema 1
// and platform "linux".
Pointer next_pointer(std::optional<std::string> generation, std::optional<std::string> previous) {
  Pointer pointer;
  pointer.generation = std::move(generation);
  pointer.previous = std::move(previous);
  return pointer;
}

}  // namespace

// ffmpeg and ffprobe are always replaced as a pair, so asking for either one installs both. "all"
// gives the six names in inventory order, and another known name gives just itself.
Result<std::vector<std::string>> repair_targets(std::string_view tool) {
  if (tool == "all")
    return std::vector<std::string>(kMediaToolNames.begin(), kMediaToolNames.end());
  if (tool == "ffmpeg" || tool == "ffprobe") return std::vector<std::string>{"ffmpeg", "ffprobe"};
  if (is_media_tool_name(tool)) return std::vector<std::string>{std::string(tool)};
  return fail("알 수 없는 도구 복구 대상입니다.");
}

Status check_repair_cancelled(const CancelFlag& cancel) {
  if (cancel.is_set()) return fail(std::string(kCancelledText));
  return {};
}

// Returns the folder of the first development or bundled candidate whose folder exists; the tool
// file itself need not be there. Other origins are skipped, and so is a bare file name, whose
// parent path is empty.
std::optional<fs::path> classify_tool_origin(const std::vector<ToolCandidate>& candidates) {
  for (const ToolCandidate& candidate : candidates) {
    if (candidate.origin != "development" && candidate.origin != "bundled") continue;
    const fs::path parent = candidate.path.parent_path();
    struct stat st;
    if (!parent.empty() && ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return parent;
  }
  return std::nullopt;
}

// The active generation wins over the development or bundled folder, so tools replaced by an
// earlier repair carry over into the next one.
std::optional<fs::path> support_library_source(const fs::path& data_dir) {
  if (auto active = active_generation_dir(data_dir)) return active;
  return classify_tool_origin(tool_candidates("ffmpeg"));
}

// Copies a flat folder: a subfolder, link or other special entry in the source fails the whole
// copy. On failure the files copied so far stay in the destination, and in repair_tools
// PendingGeneration removes them.
Status copy_support_libraries(const fs::path& source, const fs::path& destination,
                              const CancelFlag& cancel, const RepairLimits& limits) {
  auto names = list_names(source);
  if (!names) return std::move(names).take_error();
  std::uint64_t total = 0;
  std::vector<char> buffer(65536);
  for (const std::string& name : *names) {
    if (auto stop = check_repair_cancelled(cancel); !stop) return stop;
    const fs::path from = source / name;
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return fail(last_io_error_text());
    if (!S_ISREG(st.st_mode)) return fail("도구 복구 원본에 지원하지 않는 파일이 있습니다.");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // With a file limit of 10 and a total limit of 25, files of 10, 10 and 6 bytes fail at the
    // third, since 20 + 6 exceeds 25. Sizes exactly at a limit pass.
    if (size > limits.support_file_bytes || total + size > limits.support_total_bytes)
      return fail("도구 복구 원본 크기 제한 초과");
    total += size;

    Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.get() < 0) return fail(last_io_error_text());
    const fs::path to = destination / name;
    Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.get() < 0) return fail(last_io_error_text());
    for (;;) {
      // Checked before each read of at most 65536 bytes, so a cancel does not have to wait for a
      // large library to finish.
      if (auto stop = check_repair_cancelled(cancel); !stop) return stop;
      const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_io_error_text());
      }
      if (n == 0) break;
      if (auto written =
              write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
          !written)
        return written;
    }
    if (auto synced = sync_fd(out.get()); !synced) return synced;
    // The mask drops the file type bits, so 0100755 becomes 0755. The mode is set with fchmod
    // because the umask reduces the mode given to open.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(last_io_error_text());
  }
  return {};
}

// Runs all six tools, not just the ones installed. Repairing a single tool therefore succeeds only
// if the copied support files supplied the other five. The first tool that cannot be used fails
// the summary.
Result<std::vector<Health>> repaired_tools_summary(const fs::path& folder,
                                                   const CancelFlag& cancel) {
  std::vector<Health> rows;
  for (std::string_view name : kMediaToolNames) {
    auto health = probe_tool_at_path(name, folder / name, cancel);
    if (!health) return std::move(health).take_error();
    if (!health->available)
      return fail(
          fmt::format("복구한 {}를 실행할 수 없습니다: {}", name, health->error.value_or("")));
    rows.push_back(std::move(*health));
  }
  return rows;
}

// Adds up the direct entries without descending, which fits the flat folders built here.
Result<std::uint64_t> generation_size(const fs::path& folder) {
  auto names = list_names(folder);
  if (!names) return std::move(names).take_error();
  std::uint64_t total = 0;
  for (const std::string& name : *names) {
    struct stat st;
    if (::lstat((folder / name).c_str(), &st) != 0) return fail(last_io_error_text());
    total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

// Errors return early throughout. Locals are destroyed in reverse order, so an unfinished
// generation folder is removed before the lock object goes away.
Result<RepairReceipt> repair_tools(const fs::path& data_dir, std::string_view tool,
                                   std::string_view base_url, const CancelFlag& cancel,
                                   const RepairLog& log, const RepairLimits& limits) {
  const auto say = [&](std::string_view stage) {
    if (log) log(stage);
  };
  // The target and the base address are checked before locking, so bad arguments fail without
  // creating the store folder.
  auto targets = repair_targets(tool);
  if (!targets) return std::move(targets).take_error();
  auto base = check_tool_base_url(base_url);
  if (!base) return std::move(base).take_error();

  const fs::path store = tool_store_dir(data_dir);
  auto lock = lock_tool_repair(store);
  if (!lock) return std::move(lock).take_error();
  if (auto stop = check_repair_cancelled(cancel); !stop) return std::move(stop).take_error();
  // Read before any download, so an unusable pointer stops the repair early. Its generation later
  // becomes the receipt's previous id.
  auto old_pointer = read_active_pointer(store);
  if (!old_pointer) return std::move(old_pointer).take_error();

  auto client = HttpClient::create(tool_download_client_settings());
  if (!client) return std::move(client).take_error();

  say("SHA256 manifest");
  auto manifest_url = tool_manifest_url(*base);
  if (!manifest_url) return std::move(manifest_url).take_error();
  std::string manifest_text;
  auto manifest_digest = download_tool_file(*client, *manifest_url, limits.manifest_bytes, cancel,
                                            [&](std::string_view chunk) -> Status {
                                              manifest_text.append(chunk);
                                              return {};
                                            });
  if (!manifest_digest) return std::move(manifest_digest).take_error();
  if (!is_valid_utf8(manifest_text)) return fail("SHA256 manifest UTF-8 오류");
  auto manifest = parse_sha256_manifest(manifest_text);
  if (!manifest) return std::move(manifest).take_error();
  // Checks all targets before a folder is created or a tool is fetched. It also guarantees that
  // the manifest lookup after each download finds its entry.
  for (const std::string& target : *targets)
    if (!manifest->contains(target))
      return fail(fmt::format("SHA256 manifest 항목 없음: {}", target));

  auto created = create_unique_dir(store, "generation-");
  if (!created) return std::move(created).take_error();
  PendingGeneration generation(std::move(*created));

  // With no callback set, or when it finds no source, the copy is skipped and the generation holds
  // only what is downloaded.
  if (auto source = limits.support_source ? limits.support_source(data_dir) : std::nullopt) {
    say("support libraries");
    if (auto copied = copy_support_libraries(*source, generation.path(), cancel, limits); !copied)
      return std::move(copied).take_error();
  }

  // Runs after the support copy so that downloads replace copied versions of the same tools.
  for (const std::string& target : *targets) {
    if (auto stop = check_repair_cancelled(cancel); !stop) return std::move(stop).take_error();
    say(target);
    const fs::path file = generation.path() / target;
    std::error_code error;
    // O_EXCL below refuses an existing name, so a copied older version has to go first. When the
    // file is absent, exists returns false and leaves the error clear.
    if (fs::exists(file, error)) fs::remove(file, error);
    if (error) return fail(io_error_text(error));
    // Not executable while it downloads: the mode is set only after the
    // digest matched the manifest.
    Descriptor out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (out.get() < 0) return fail(last_io_error_text());
    auto url = tool_file_url(*base, target);
    if (!url) return std::move(url).take_error();
    auto digest =
        download_tool_file(*client, *url, limits.tool_bytes, cancel,
                           [&](std::string_view chunk) { return write_all(out.get(), chunk); });
    if (!digest) return std::move(digest).take_error();
    // The data is synced before the digest decides, and the pointer is written only after this
    // loop, so it never names a generation whose downloads were not synced.
    if (auto synced = sync_fd(out.get()); !synced) return std::move(synced).take_error();
    if (*digest != manifest->at(target)) return fail(fmt::format("SHA256 불일치: {}", target));
    if (::fchmod(out.get(), 0755) != 0) return fail(last_io_error_text());
  }

  // Measured after the downloads, so the limit covers copied and downloaded files together.
  auto size = generation_size(generation.path());
  if (!size) return std::move(size).take_error();
  if (*size > limits.generation_bytes) return fail("도구 복구 크기 제한 초과");

  say("execution verification");
  auto tools = repaired_tools_summary(generation.path(), cancel);
  if (!tools) return std::move(tools).take_error();

  RepairReceipt receipt;
  receipt.action = "repair";
  // The last path component is the generation's id: generation_dir joins the same id to the store
  // to find the folder again.
  receipt.generation = generation.path().filename().string();
  // Stays empty on a first repair, and also when the pointer exists but its generation is null, as
  // after rolling back a first repair.
  if (*old_pointer) receipt.previous = (*old_pointer)->generation;
  receipt.installed = *targets;
  receipt.tools = std::move(*tools);
  {
    const fs::path file = generation.path() / kReceiptFile;
    // O_TRUNC matters when the support source was an earlier generation, because its receipt was
    // copied along with the tools and is overwritten here.
    Descriptor out(
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (out.get() < 0) return fail(last_io_error_text());
    if (auto written = write_repair_receipt(out.get(), receipt); !written)
      return std::move(written).take_error();
    if (auto synced = sync_fd(out.get()); !synced) return std::move(synced).take_error();
  }

  // Last point where a cancel takes effect; once the pointer is replaced the repair counts as
  // done.
  if (auto stop = check_repair_cancelled(cancel); !stop) return std::move(stop).take_error();
  if (auto written =
          write_active_pointer(store, next_pointer(receipt.generation, receipt.previous));
      !written)
    return std::move(written).take_error();
  // Comes after the pointer write, so a failed write still removes the folder, while a successful
  // one never leaves the pointer naming a deleted generation.
  generation.keep();
  return receipt;
}

// Swaps the two ids: active B with previous A becomes active A with previous B, so a second
// rollback returns to B. Neither folder is deleted.
Result<RepairReceipt> rollback_tools(const fs::path& data_dir, const CancelFlag& cancel) {
  const fs::path store = tool_store_dir(data_dir);
  auto lock = lock_tool_repair(store);
  if (!lock) return std::move(lock).take_error();
  if (auto stop = check_repair_cancelled(cancel); !stop) return std::move(stop).take_error();
  auto pointer = read_active_pointer(store);
  if (!pointer) return std::move(pointer).take_error();
  // An existing pointer with a null generation is refused just like a missing one, so rolling back
  // past the first repair works once and then reports an error.
  if (!*pointer || !(*pointer)->generation) return fail("복구한 도구가 없습니다.");
  const Pointer old = **pointer;

  std::vector<Health> tools;
  // The older generation must still exist and all its tools must run before the switch. Without a
  // previous id there is nothing to probe, and the new pointer has a null generation, which makes
  // lookups find no repaired tool.
  if (old.previous) {
    auto folder = generation_dir(store, *old.previous);
    if (!folder) return std::move(folder).take_error();
    auto summary = repaired_tools_summary(*folder, cancel);
    if (!summary) return std::move(summary).take_error();
    tools = std::move(*summary);
  }
  if (auto stop = check_repair_cancelled(cancel); !stop) return std::move(stop).take_error();
  if (auto written = write_active_pointer(store, next_pointer(old.previous, old.generation));
      !written)
    return std::move(written).take_error();

  // The receipt is only returned, not written to the folder. Its installed list stays empty
  // because a rollback installs nothing.
  RepairReceipt receipt;
  receipt.action = "rollback";
  receipt.generation = old.previous;
  receipt.previous = old.generation;
  receipt.tools = std::move(tools);
  return receipt;
}

}  // namespace vlmr
