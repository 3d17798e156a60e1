/*
 * Writes, reads and checks the records of an app install or rollback, and hands the work between
 * the app and a helper process; on this platform the bundle swap itself ends in
 * kAppInstallUnsupported. launch_update_helper stores the plan and starts a copy of the
 * executable, and run_update_helper reads the plan back, waits for the parent, takes the install
 * lock and calls apply_update_plan. At start-up, check_update_startup looks for a running update
 * and acknowledge_update_startup writes "ready.json". The processes share state on disk alone: the
 * operation folder, the report named after the bundle path, and the lock file beside the bundle.
 */
#include "update/app_update.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <system_error>
#include <thread>

#include "files/file_publish.h"
#include "files/record_file.h"
#include "foundation/errors.h"
#include "foundation/hashing.h"
#include "foundation/json_io.h"
#include "foundation/paths.h"
#include "foundation/record_fields.h"
#include "foundation/text.h"
#include "toolrun/process.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

constexpr std::string_view kBadRecordFile = "업데이트 기록 형식 또는 크기 오류";
// Used for every mismatch run_update_helper finds between the plan and the place it runs from, so
// the message does not tell which check failed.
constexpr std::string_view kBadHelperPlan = "앱 업데이트 도우미 기록이 올바르지 않습니다.";
constexpr std::string_view kBadSwapPlan = "앱 교환 계획이 올바르지 않습니다.";
constexpr std::string_view kBadBackup = "이전 앱 백업 경로가 올바르지 않습니다.";
constexpr std::string_view kBusyInstall = "다른 앱 설치 또는 복원 작업이 진행 중입니다.";
constexpr std::string_view kLockIsLink = "앱 업데이트 잠금 파일이 링크입니다.";

// A Linux path may hold any bytes but a JSON string must be UTF-8, so such a path is refused
// rather than stored in a changed form that would name another file.
Result<std::string> path_text(const fs::path& path) {
  if (!is_valid_utf8(path.native())) return fail(std::string(kInvalidUtf8PathText));
  return path.native();
}

// Paths compared byte for byte, then component by component.
bool same_path(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || same_path_components(a, b);
}

// The last component, trailing separators ignored.
std::string last_component(const fs::path& path) {
  // "/a/b//" gives "b"; "/" and "//" give an empty string, which matches no expected name.
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text == "/") return {};
  const std::size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// The parent, trailing separators ignored; nothing for "/" or a bare name.
std::optional<fs::path> parent_of(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text == "/" || text.empty()) return std::nullopt;
  const std::size_t slash = text.rfind('/');
  // A bare name gives an empty path, not nothing. Callers must tell the two apart:
  // write_record_text reads empty as ".", while canonical_of fails on it.
  if (slash == std::string::npos) return fs::path();
  // "/a" has its only slash at 0 and needs "/" back, since cutting the text there would leave it
  // empty. "/a/b/" gives "/a".
  return fs::path(slash == 0 ? "/" : text.substr(0, slash));
}

// Resolves every link in the path, so the path must exist; a missing one is an error.
Result<fs::path> canonical_of(const fs::path& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.empty() ? "" : path.c_str(), buffer) == nullptr)
    return fail(last_io_error_text());
  return fs::path(buffer);
}

// The keys here must stay the same as those the UpdatePlan overload of write_update_record writes,
// because the helper reads what the app stored.
Result<UpdatePlan> plan_from_value(const Json& value) {
  if (!value.is_object()) return fail(json_invalid_type_text(value, "struct Plan"));
  UpdatePlan plan;
  RecordFields fields(value);
  fields.u32("schema", plan.schema);
  fields.path("state", plan.state);
  fields.path("target", plan.target);
  fields.path("candidate", plan.candidate);
  fields.path("operation", plan.operation);
  fields.text("previous_version", plan.previous_version);
  fields.text("version", plan.version);
  fields.text("previous_sha256", plan.previous_sha256);
  fields.text("native_sha256", plan.native_sha256);
  fields.text("action", plan.action);
  fields.u32("parent_pid", plan.parent_pid);
  fields.boolean("restart", plan.restart);
  fields.text("token", plan.token);
  // The reads above return nothing to check; a field problem comes out here, in place of the plan.
  return fields.finish(std::move(plan));
}

// Report keys are in camel case, unlike the plan's, and must match report_to_ordered.
Result<Report> report_from_value(const Json& value) {
  if (!value.is_object()) return fail(json_invalid_type_text(value, "struct Report"));
  Report report;
  RecordFields fields(value);
  fields.u32("schema", report.schema);
  fields.text("action", report.action);
  fields.text("status", report.status);
  fields.path("target", report.target);
  fields.path("backup", report.backup);
  fields.text("previousVersion", report.previous_version);
  fields.text("version", report.version);
  fields.text("previousSha256", report.previous_sha256);
  fields.text("nativeSha256", report.native_sha256);
  fields.path("operation", report.operation);
  fields.optional_u32("launchedPid", report.launched_pid);
  fields.optional_text("restartVerification", report.restart_verification);
  fields.optional_text("error", report.error);
  return fields.finish(std::move(report));
}

// A regular file of at most 256 KiB, read whole.
Result<std::string> read_record_text(const fs::path& path) {
  auto text = read_record_file(path, kUpdateRecordByteLimit);
  if (!text) return std::move(text).take_error();
  if (!*text) return fail(std::string(kBadRecordFile));
  return std::move(**text);
}

// Replaces the record and then flushes its folder. A failure of the flush is reported although the
// new record may already be in place.
Status write_record_text(const fs::path& path, const Ordered& value) {
  struct stat st;
  // A failed lstat is passed over, as the record does not exist yet on a first write; only an
  // existing link is refused.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return fail("업데이트 기록이 링크입니다.");
  auto parent = parent_of(path);
  if (!parent) return fail("업데이트 기록 경로 오류");
  const fs::path folder = parent->empty() ? fs::path(".") : *parent;
  if (auto written = write_file_atomic(path, dump_json(value, 2), 0600); !written) return written;
  // The directory entry is data of the folder, not of the file, so the folder needs its own fsync
  // for the new name to survive a crash.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(last_io_error_text());
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (result != 0) return fail(io_error_text(error));
  return {};
}

// A missing value is written as null, so the key is there either way.
Ordered optional_value(const std::optional<std::string>& value) {
  return value ? Ordered(*value) : Ordered(nullptr);
}

// Signal 0 delivers nothing; kill then only tests whether the process can be signalled.
bool pid_alive(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

}  // namespace

fs::path update_dir(const fs::path& data_dir) { return data_dir / "app-updates"; }

Status write_update_record(const fs::path& path, const UpdatePlan& plan) {
  // An ordered object keeps the order of insertion, so the order of the assignments below is the
  // key order in the file.
  Ordered value = Ordered::object();
  value["schema"] = plan.schema;
  for (const auto& [key, field] : {std::pair<const char*, const fs::path*>{"state", &plan.state},
                                   {"target", &plan.target},
                                   {"candidate", &plan.candidate},
                                   {"operation", &plan.operation}}) {
    // All four paths are checked before anything is written, so a bad one leaves an existing
    // record untouched.
    auto text = path_text(*field);
    if (!text) return std::move(text).take_error();
    value[key] = *text;
  }
  value["previous_version"] = plan.previous_version;
  value["version"] = plan.version;
  value["previous_sha256"] = plan.previous_sha256;
  value["native_sha256"] = plan.native_sha256;
  value["action"] = plan.action;
  value["parent_pid"] = plan.parent_pid;
  value["restart"] = plan.restart;
  value["token"] = plan.token;
  return write_record_text(path, value);
}

nlohmann::ordered_json report_to_ordered(const Report& report) {
  Ordered value = Ordered::object();
  value["schema"] = report.schema;
  value["action"] = report.action;
  value["status"] = report.status;
  // Paths go in as raw bytes; the Report overload of write_update_record checks them as UTF-8
  // before it calls this.
  value["target"] = report.target.native();
  value["backup"] = report.backup.native();
  value["previousVersion"] = report.previous_version;
  value["version"] = report.version;
  value["previousSha256"] = report.previous_sha256;
  value["nativeSha256"] = report.native_sha256;
  value["operation"] = report.operation.native();
  value["launchedPid"] = report.launched_pid ? Ordered(*report.launched_pid) : Ordered(nullptr);
  value["restartVerification"] = optional_value(report.restart_verification);
  value["error"] = optional_value(report.error);
  return value;
}

Status write_update_record(const fs::path& path, const Report& report) {
  for (const fs::path* field : {&report.target, &report.backup, &report.operation})
    if (auto text = path_text(*field); !text) return std::move(text).take_error();
  return write_record_text(path, report_to_ordered(report));
}

Status write_update_record(const fs::path& path, const LaunchRecord& record) {
  auto executable = path_text(record.executable);
  if (!executable) return std::move(executable).take_error();
  Ordered value = Ordered::object();
  value["token"] = record.token;
  value["pid"] = record.pid;
  value["version"] = record.version;
  value["executable"] = *executable;
  return write_record_text(path, value);
}

Result<UpdatePlan> read_update_plan(const fs::path& path) {
  auto text = read_record_text(path);
  if (!text) return std::move(text).take_error();
  // A key given twice is an error, since otherwise one of the two values would be chosen silently.
  auto value = parse_json(*text, /*reject_duplicate_keys=*/true);
  if (!value) return std::move(value).take_error();
  auto plan = plan_from_value(*value);
  if (!plan) return fail(json_data_error_text(plan.error(), *text));
  return plan;
}

Result<Report> read_report_file(const fs::path& path) {
  auto text = read_record_text(path);
  if (!text) return std::move(text).take_error();
  auto value = parse_json(*text, /*reject_duplicate_keys=*/true);
  if (!value) return std::move(value).take_error();
  auto report = report_from_value(*value);
  if (!report) return fail(json_data_error_text(report.error(), *text));
  return report;
}

// The name depends on the spelling of the path, so callers that must meet at the same record have
// to pass the validated bundle path. The first 24 hex digits are 96 bits of the hash.
fs::path install_record_path(const fs::path& folder, const fs::path& app_bundle) {
  const std::string digest = sha256_hex(utf8_lossy(app_bundle.native()));
  return folder / fmt::format("install-{}.json", digest.substr(0, 24));
}

// The starting report of an operation: the plan's candidate becomes the backup. run_update_helper
// changes the status to "failed" and adds the error.
Report intent_report(const UpdatePlan& plan) {
  Report report;
  report.action = plan.action;
  report.status = "intent";
  report.target = plan.target;
  report.backup = plan.candidate;
  report.previous_version = plan.previous_version;
  report.version = plan.version;
  report.previous_sha256 = plan.previous_sha256;
  report.native_sha256 = plan.native_sha256;
  report.operation = plan.operation;
  return report;
}

nlohmann::json install_report_to_value(const Report& report) {
  // Going through text turns the ordered object into a map-backed one, so keys come out in byte
  // order: "action" first instead of "schema".
  return Json::parse(dump_json(report_to_ordered(report)));
}

// ---- bundle, lock and operations ----

Result<fs::path> validate_app_bundle_path(const fs::path& path) {
  if (last_component(path) != kAppBundleName)
    return fail("VLMR Encoder 앱만 업데이트할 수 있습니다.");
  struct stat st;
  // lstat does not follow a link in the last component, so a linked bundle shows up as something
  // other than a folder.
  if (::lstat(path.c_str(), &st) != 0) return fail(last_io_error_text());
  if (!S_ISDIR(st.st_mode)) return fail("앱 경로가 폴더가 아니거나 링크입니다.");
  auto parent = parent_of(path);
  if (!parent) return fail("앱 부모 폴더가 없습니다.");
  auto canonical_parent = canonical_of(*parent);
  if (!canonical_parent) return std::move(canonical_parent).take_error();
  // Links above the bundle are allowed and resolved here, but the bundle must not be one. With a
  // trailing slash the lstat above follows a link; resolving the joined path then gives a
  // different path, and the comparison below refuses it.
  const fs::path joined = *canonical_parent / kAppBundleName;
  auto resolved = canonical_of(joined);
  if (!resolved) return std::move(resolved).take_error();
  if (!same_path(*resolved, joined)) return fail("앱 경로가 링크입니다.");
  // The result is absolute and free of links. Other functions compare a plan's target with it and
  // derive the lock and record names from it.
  return joined;
}

Result<FileLock> lock_app_install(const fs::path& validated_bundle) {
  // The lock file lies beside the bundle, not inside it, so it does not depend on what the bundle
  // holds. The path must come from validate_app_bundle_path, or two processes could lock different
  // files for the same app.
  const fs::path lock_path = validated_bundle.parent_path() / kAppInstallLockName;
  struct stat st;
  if (::lstat(lock_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return fail(std::string(kLockIsLink));
  LockOptions options;
  options.mode = 0600;
  return lock_file_or_refuse(lock_path, options, {kLockIsLink, kBusyInstall});
}

Result<fs::path> running_executable() {
  // A Linux link to the file this process was started from. Once that file is deleted, the kernel
  // adds " (deleted)" to the text, which then matches no expected path.
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail(io_error_text(error));
  return path;
}

namespace {

Result<fs::path> executable_or_running(const std::optional<fs::path>& executable) {
  // A path given by the caller is used as it stands, without a check that it exists.
  if (executable) return *executable;
  return running_executable();
}

Result<fs::path> bundle_of_executable(const fs::path& executable) {
  std::optional<fs::path> folder = executable;
  // Three steps up from the executable: "/a/X/b/c/run" goes through "/a/X/b/c" and "/a/X/b" to
  // "/a/X". The loop stops early when there is no parent left.
  for (int level = 0; level < 3 && folder; ++level) folder = parent_of(*folder);
  if (!folder || folder->empty()) return fail("실행 중인 앱 경로 오류");
  return *folder;
}

Result<fs::path> current_bundle_for(const fs::path& executable) {
  auto bundle = bundle_of_executable(executable);
  if (!bundle) return bundle;
  if (last_component(*bundle) != kAppBundleName)
    return fail("설치된 VLMR Encoder에서 앱 설치·복원을 실행해주세요.");
  return validate_app_bundle_path(*bundle);
}

// Every app operation here: the checks and the lock, then the platform text.
Status refuse_app_operation(const fs::path& app_bundle) {
  // The order decides which error the caller sees: a bad bundle path first, then a busy lock, and
  // the platform text only when both checks pass. The lock is let go on return.
  auto validated = validate_app_bundle_path(app_bundle);
  if (!validated) return std::move(validated).take_error();
  auto lock = lock_app_install(*validated);
  if (!lock) return std::move(lock).take_error();
  return fail(std::string(kAppInstallUnsupported));
}

}  // namespace

Result<fs::path> current_app_bundle_path() {
  auto executable = running_executable();
  if (!executable) return executable;
  return current_bundle_for(*executable);
}

Result<fs::path> default_app_bundle_path() {
  auto executable = running_executable();
  if (!executable) return executable;
  // Only the name and existence are checked here, and links are followed; the result still has to
  // go through validate_app_bundle_path before use. Any mismatch falls through to the home folder.
  if (auto bundle = bundle_of_executable(*executable)) {
    struct stat st;
    if (last_component(*bundle) == kAppBundleName && ::stat(bundle->c_str(), &st) == 0)
      return *bundle;
  }
  // Returned whether or not an app is there.
  if (auto home = env_value("HOME")) return fs::path(*home) / "Applications" / kAppBundleName;
  return fail("현재 앱 위치를 찾을 수 없습니다.");
}

Result<UpdatePlan> install_prepared_update(const fs::path&, const fs::path&,
                                           const fs::path& app_bundle, const CancelFlag&,
                                           const AppProgress&) {
  // refuse_app_operation ends in an error on every path, so there is always one to take.
  return refuse_app_operation(app_bundle).take_error();
}

Result<UpdatePlan> rollback_app_update(const fs::path&, const fs::path& app_bundle,
                                       const CancelFlag&, const AppProgress&) {
  return refuse_app_operation(app_bundle).take_error();
}

Result<Report> recover_app_update(const fs::path&, const fs::path& app_bundle, const CancelFlag&) {
  return refuse_app_operation(app_bundle).take_error();
}

Result<Report> write_update_plan(UpdatePlan plan, bool restart) {
  plan.restart = restart;
  // The plan is stored before it is applied, so "plan.json" stays in the operation folder whatever
  // the result. This path starts no helper and takes no lock itself.
  if (auto written = write_update_record(plan.operation / "plan.json", plan); !written)
    return std::move(written).take_error();
  return apply_update_plan(plan);
}

// Checks the whole plan without changing the disk; every path returns an error, the last one being
// the platform text.
Result<Report> apply_update_plan(const UpdatePlan& plan) {
  auto validated = validate_app_bundle_path(plan.target);
  if (!validated) return std::move(validated).take_error();
  // The target must already be in validated form. One that reaches the same bundle through a link
  // is refused, not corrected.
  if (!same_path(*validated, plan.target)) return fail(std::string(kBadSwapPlan));
  if (plan.action != "install" && plan.action != "rollback") return fail(std::string(kBadSwapPlan));
  auto backup_parent = parent_of(plan.candidate);
  if (!backup_parent) return fail("이전 앱 경로 오류");
  // The backup must sit in a marked folder next to the target: for "/apps/X" that is
  // "/apps/.vlmr-app-backup-1/X", where the folder two levels above the backup and the one above
  // the target are both "/apps".
  const auto grandparent = parent_of(*backup_parent);
  const auto target_parent = parent_of(plan.target);
  const bool same_place = (!grandparent && !target_parent) ||
                          (grandparent && target_parent && same_path(*grandparent, *target_parent));
  if (last_component(plan.candidate) != kAppBundleName || !same_place ||
      !last_component(*backup_parent).starts_with(".vlmr-app-backup-"))
    return fail(std::string(kBadBackup));
  // The cast gives both list elements the same pointer type, which the braced list needs. lstat
  // makes a link in either place fail the folder test.
  for (const fs::path* folder : {static_cast<const fs::path*>(&*backup_parent), &plan.candidate}) {
    struct stat st;
    if (::lstat(folder->c_str(), &st) != 0) return fail(last_io_error_text());
    if (!S_ISDIR(st.st_mode)) return fail(std::string(kBadBackup));
  }
  return fail(std::string(kAppInstallUnsupported));
}

Result<std::optional<Report>> read_install_report(const fs::path& data_dir,
                                                  const fs::path& app_bundle) {
  auto validated = validate_app_bundle_path(app_bundle);
  if (!validated) return std::move(validated).take_error();
  auto data = absolute_path(data_dir);
  if (!data) return std::move(data).take_error();
  const fs::path record = install_record_path(update_dir(*data), *validated);
  struct stat st;
  if (::lstat(record.c_str(), &st) != 0) {
    // No record means no install was reported, which is a normal answer; any other lstat error is
    // a failure.
    if (errno == ENOENT) return std::optional<Report>();
    return fail(last_io_error_text());
  }
  auto report = read_report_file(record);
  if (!report) return std::move(report).take_error();
  // The target inside is compared as well, so a record that was copied or renamed to this name is
  // not taken for this app's.
  if (report->schema != 1 || !same_path(report->target, *validated))
    return fail("앱 설치 기록이 현재 앱과 다릅니다.");
  return std::optional<Report>(std::move(*report));
}

// ---- helper mode and start-up hand-over ----

Result<int> launch_update_helper(UpdatePlan plan, const std::optional<fs::path>& executable) {
  // The helper waits for this process to end, so the caller has to exit soon after a successful
  // return; the wait gives up after 60 seconds.
  plan.parent_pid = static_cast<std::uint32_t>(::getpid());
  plan.restart = true;
  // The name is fixed: run_update_helper refuses to work unless it runs from "helper" in the
  // operation folder.
  const fs::path helper = plan.operation / "helper";
  auto source = executable_or_running(executable);
  if (!source) return std::move(source).take_error();
  std::error_code error;
  fs::copy_file(*source, helper, fs::copy_options::overwrite_existing, error);
  if (error) return fail(io_error_text(error));
  while (::chmod(helper.c_str(), 0700) != 0) {
    if (errno != EINTR) return fail(last_io_error_text());
  }
  const fs::path plan_path = plan.operation / "plan.json";
  // Must come before the spawn, because the child reads the plan at once. A failure from here on
  // leaves the copied helper in place.
  if (auto written = write_update_record(plan_path, plan); !written)
    return std::move(written).take_error();
  auto child = spawn_detached(helper, {"--apply-update-helper", plan_path.native()});
  if (!child) return std::move(child).take_error();
  return *child;
}

Result<Report> run_update_helper(const fs::path& plan_path,
                                 const std::optional<fs::path>& executable) {
  auto plan = read_update_plan(plan_path);
  if (!plan) return std::move(plan).take_error();
  const auto refused = [] { return fail(std::string(kBadHelperPlan)); };
  if (plan->schema != 1) return refused();
  // Plan, folder and token must agree. With state "/s" and token "op-7", the plan has to be
  // "/s/operations/op-7/plan.json" and name "/s/operations/op-7" as its operation.
  const auto plan_parent = parent_of(plan_path);
  if (last_component(plan_path) != "plan.json" || !plan_parent ||
      !same_path(*plan_parent, plan->operation))
    return refused();
  const auto operation_parent = parent_of(plan->operation);
  if (!operation_parent || !same_path(*operation_parent, plan->state / "operations"))
    return refused();
  if (!plan->token.starts_with("op-") || last_component(plan->operation) != plan->token)
    return refused();
  auto running = executable_or_running(executable);
  if (!running) return std::move(running).take_error();
  // Ties the process to the plan: only the copy inside this operation's folder may carry it out.
  if (!same_path(*running, plan->operation / "helper")) return refused();
  auto validated = validate_app_bundle_path(plan->target);
  if (!validated) return std::move(validated).take_error();
  if (!same_path(*validated, plan->target)) return refused();

  // 0 and 1 mean no wait. kill with pid 0 addresses the caller's own process group and process 1
  // does not end, so either would run into the timeout.
  if (plan->parent_pid >= 2) {
    // A steady clock keeps the 60 seconds right when the system time is changed. A timeout returns
    // before the lock is taken and leaves no report.
    const auto start = std::chrono::steady_clock::now();
    while (pid_alive(plan->parent_pid)) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60))
        return fail("앱 종료를 기다리는 시간이 초과되었습니다.");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Held until this function returns, so the two reports below are also written under the lock.
  auto lock = lock_app_install(plan->target);
  if (!lock) return std::move(lock).take_error();
  auto applied = apply_update_plan(*plan);
  if (applied) return applied;
  // A failed apply becomes a report, not an error: the call succeeds, and callers must look at the
  // status. Both writes below are best effort, so the report is returned even if neither reaches
  // the disk.
  Report report = intent_report(*plan);
  report.status = "failed";
  // The step after a failed apply puts the previous app back; on this
  // platform it ends with the same message.
  report.error = fmt::format("{}; {}", applied.error(), kAppInstallUnsupported);
  (void)write_update_record(install_record_path(plan->state, plan->target), report);
  (void)write_update_record(plan->operation / "result.json", report);
  return report;
}

Status check_update_startup(const std::optional<fs::path>& executable) {
  auto running = executable_or_running(executable);
  // A process whose path is unknown, or that does not run from an app bundle, has no update to
  // wait for and may start.
  if (!running) return {};
  auto bundle = current_bundle_for(*running);
  if (!bundle) return {};

  const auto ack = env_value("VLMR_UPDATE_ACK");
  const auto token = env_value("VLMR_UPDATE_TOKEN");
  // A start that belongs to the update itself skips the lock test, which would turn it away while
  // that operation holds the lock. Plan, bundle, folder, token and file name must all match; on
  // any mismatch or unreadable plan the lock decides.
  if (ack && token && is_valid_utf8(*token)) {
    const fs::path ack_path(*ack);
    if (auto folder = parent_of(ack_path)) {
      auto plan = read_update_plan(*folder / "plan.json");
      if (plan && plan->schema == 1 && same_path(plan->target, *bundle) &&
          same_path(plan->operation, *folder) && plan->token == *token &&
          last_component(ack_path) == "ready.json")
        return {};
    }
  }

  const fs::path lock_path = bundle->parent_path() / kAppInstallLockName;
  struct stat st;
  if (::lstat(lock_path.c_str(), &st) != 0) {
    // Without a lock file nobody can be holding the lock. The file is not created here, as this is
    // only a look.
    if (errno == ENOENT) return {};
    return fail(last_io_error_text());
  }
  if (S_ISLNK(st.st_mode)) return fail(std::string(kLockIsLink));
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_io_error_text());
  // A shared lock fails against an exclusive holder but not against other shared ones, so apps
  // starting together do not block each other. It is tried without waiting and dropped by the
  // close, so it says nothing about later moments.
  const int locked = ::flock(fd, LOCK_SH | LOCK_NB);
  ::close(fd);
  if (locked != 0) return fail("앱 업데이트가 진행 중입니다. 완료 후 다시 실행해주세요.");
  return {};
}

Status acknowledge_update_startup(const std::optional<fs::path>& executable) {
  const auto ack = env_value("VLMR_UPDATE_ACK");
  // Without the variable this is an ordinary start with nothing to confirm. Once it is set, every
  // problem below is an error.
  if (!ack) return {};
  const auto token = env_value("VLMR_UPDATE_TOKEN");
  if (!token || !is_valid_utf8(*token)) return fail("앱 시작 확인 토큰이 없습니다.");
  auto data = absolute_path(state_dir());
  if (!data) return std::move(data).take_error();
  const fs::path updates = update_dir(*data);
  std::error_code error;
  // Has to come before canonical_of, which needs an existing folder. It also accepts a link to a
  // folder, hence the lstat after it.
  fs::create_directories(updates, error);
  if (error) return fail(io_error_text(error));
  struct stat st;
  if (::lstat(updates.c_str(), &st) != 0) return fail(last_io_error_text());
  if (!S_ISDIR(st.st_mode)) return fail("앱 업데이트 폴더가 링크입니다.");
  auto canonical = canonical_of(updates);
  if (!canonical) return std::move(canonical).take_error();

  const fs::path ack_path(*ack);
  const auto folder = parent_of(ack_path);
  if (!folder) return fail("앱 시작 확인 경로 오류");
  // Limits where the environment can make this process write: with token "op-7" only
  // "operations/op-7/ready.json" under the resolved update folder is accepted. The paths are
  // compared without resolving the given one, so a route to it through a link is refused.
  const auto operations = parent_of(*folder);
  if (last_component(ack_path) != "ready.json" || !operations ||
      !same_path(*operations, *canonical / "operations") || last_component(*folder) != *token ||
      !token->starts_with("op-"))
    return fail("앱 시작 확인 경로가 현재 업데이트와 다릅니다.");

  auto running = executable_or_running(executable);
  if (!running) return std::move(running).take_error();
  LaunchRecord record;
  record.token = *token;
  // The pid and path are those of the process confirming its start; the version is not set here
  // and keeps the record's default.
  record.pid = static_cast<std::uint32_t>(::getpid());
  record.executable = *running;
  return write_update_record(ack_path, record);
}

}  // namespace vlmr
