/*
 * Prepares the server's shared state and ties each running operation to the server's life. Command
 * line options are parsed by name and value, and the data folders become canonical input roots
 * that `path_within` can compare. Slot permits come from one atomic counter per pool, while the
 * shutdown signal sets registered cancel flags under a mutex. An operation's log events cross a
 * channel to a printer thread, which ends once the senders are gone.
 */
#include "api/api_state.h"

#include <fmt/format.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "files/file_publish.h"
#include "foundation/errors.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "redaction/redaction.h"

namespace vlmr {

namespace fs = std::filesystem;

SlotPermit& SlotPermit::operator=(SlotPermit&& other) noexcept {
  // Self-assignment would otherwise give back the permit being kept. A different permit held here
  // returns to its pool before the new one is taken over.
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    other.pool_.reset();
  }
  return *this;
}

void SlotPermit::release() {
  // Dropping the pool pointer makes a second call do nothing, so an explicit release followed by
  // the destructor returns one permit, not two.
  if (pool_) {
    pool_->free_.fetch_add(1);
    pool_.reset();
  }
}

std::shared_ptr<SlotPool> SlotPool::make(int permits) {
  return std::shared_ptr<SlotPool>(new SlotPool(permits));
}

std::optional<SlotPermit> SlotPool::try_take() {
  int free = free_.load();
  while (free > 0) {
    // A failed exchange reloads `free`, and the loop tests it again. With one permit left and two
    // callers, one moves 1 to 0; the other reloads 0 and gets nothing, so taking never drives the
    // count negative.
    if (free_.compare_exchange_weak(free, free - 1)) return SlotPermit(shared_from_this());
  }
  return std::nullopt;
}

void ShutdownSignal::trigger() {
  // Shares the mutex with watch(): a flag is either registered first and set by this loop, or
  // registered later and set there from `set_`. Without the lock a flag could slip between the
  // two.
  std::lock_guard lock(mutex_);
  set_.store(true);
  for (auto& [id, flag] : watched_) flag.set();
}

std::uint64_t ShutdownSignal::watch(const CancelFlag& flag) {
  std::lock_guard lock(mutex_);
  // A request admitted after the signal starts cancelled.
  if (set_.load()) flag.set();
  const std::uint64_t id = ++next_id_;
  watched_.emplace(id, flag);
  return id;
}

void ShutdownSignal::unwatch(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  watched_.erase(id);
}

ShutdownWatch::ShutdownWatch(std::shared_ptr<ShutdownSignal> signal, const CancelFlag& flag)
    : signal_(std::move(signal)) {
  if (signal_) id_ = signal_->watch(flag);
}

ShutdownWatch::~ShutdownWatch() {
  if (signal_) signal_->unwatch(id_);
}

std::string_view serve_help_text() {
  return "VLMR Encoder Brisa HTTP API\n"
         "serve [--port 3000] [--root <data directory>] [--allow-input <directory>]\n"
         "Loopback only. Inputs default to root/{uploads,output,dev-samples}. Outputs stay in "
         "root/output.\n"
         "--allow-input may be repeated. Uploads: POST /convert, multipart files + original "
         "conversion fields.\n";
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  return parse_whole_number<std::uint16_t>(text);
}

Result<ServeOptions> parse_serve_args(const std::vector<std::string>& args) {
  ServeOptions options;
  options.root = state_dir() / "http";
  // Hence the step of two: in {"--port", "8080", "--help"} the port is read at 0 and help at 2.
  // Help returns at once, leaving later arguments unchecked. A repeated --port or --root replaces
  // the earlier value, whereas --allow-input accumulates.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    if (name == "-h" || name == "--help") {
      options.help = true;
      return options;
    }
    if (i + 1 >= args.size()) return fail(fmt::format("Missing value for {}", name));
    const std::string& value = args[i + 1];
    if (name == "--allow-input") {
      options.allow_input.push_back(value);
    } else if (name == "--port") {
      auto port = parse_port(value);
      if (!port) return fail("Invalid port");
      options.port = *port;
    } else if (name == "--root") {
      options.root = value;
    } else {
      return fail(fmt::format("Unknown serve option {}", name));
    }
  }
  return options;
}

// Compares names as written without touching the disk, so links and ".." must be resolved first.
// For outer /srv/api, inner /srv/api2 fails at the third component, where a string prefix test
// would accept it; inner /srv fails by ending early.
bool path_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

namespace {

Result<fs::path> canonical_or_error(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return fail(io_error_text(error));
  return canonical;
}

Status create_folders(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return fail(io_error_text(error));
  return {};
}

}  // namespace

Result<ApiState> build_api_state(const fs::path& root_text, std::uint16_t port,
                                 const std::vector<std::string>& allow_input) {
  ApiState state;
  if (auto made = create_folders(root_text); !made) return std::move(made).take_error();
  auto root = canonical_or_error(root_text);
  if (!root) return std::move(root).take_error();
  state.root = *root;
  for (const char* name : {"uploads", "output", "dev-samples"}) {
    const fs::path sub = state.root / name;
    // A link leading out of the root is refused before anything is made at
    // its target (a dangling one would otherwise fail as "File exists").
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(sub, error))) {
      // A relative target is joined to the root; an absolute one replaces it. With root /srv/api,
      // a link to ../other resolves to /srv/other and is refused. weakly_canonical accepts a
      // target that does not exist yet.
      const fs::path target = fs::read_symlink(sub, error);
      if (error || !path_within(fs::weakly_canonical(state.root / target, error), state.root))
        return fail("API data directories must stay inside the configured root");
    }
    if (auto made = create_folders(sub); !made) return std::move(made).take_error();
    auto canonical = canonical_or_error(sub);
    if (!canonical) return std::move(canonical).take_error();
    if (!path_within(*canonical, state.root))
      return fail("API data directories must stay inside the configured root");
    // The canonical form, so a sub-folder linked elsewhere inside the root
    // still contains its own files.
    state.input_roots.push_back(*canonical);
  }
  for (const std::string& text : allow_input) {
    auto canonical = canonical_or_error(text.empty() ? fs::path() : fs::path(text));
    if (!canonical) return std::move(canonical).take_error();
    std::error_code error;
    if (!fs::is_directory(*canonical, error))
      return fail("--allow-input requires an existing directory");
    state.input_roots.push_back(*canonical);
  }
  state.port = port;
  return state;
}

std::string escape_log_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  // Unsigned, so that bytes from 0x80 up, such as UTF-8 sequences, pass through; as negative chars
  // they would compare below 0x20 and be escaped.
  for (unsigned char c : line) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

void forward_api_logs(ProgressReceiver receiver) {
  while (auto event = receiver.recv()) {
    if (const auto* log = std::get_if<event::Log>(&*event))
      (void)write_all(STDERR_FILENO, fmt::format("[API] {}\n", escape_log_line(log->line)));
  }
}

Result<nlohmann::json> run_with_api_logs(
    const std::function<Result<nlohmann::json>(const ProgressSender&)>& work) {
  auto [sender, receiver] = progress_channel();
  // A secret a tool prints is never logged, nor shown in the error that
  // quotes its last lines; what one line names, the next may give. Every
  // line passes, dropped for a slow printer or not.
  auto log = std::make_shared<RedactedLogTail>();
  receiver.filter_logs([log](std::string line) { return log->line(line); });
  std::thread printer;
  try {
    printer = std::thread(forward_api_logs, std::move(receiver));
  } catch (const std::system_error& error) {
    return fail(fmt::format("background task failed: {}", error.what()));
  }
  std::optional<Result<nlohmann::json>> result;
  try {
    // The sender must die before the join: the printer loops until no sender is left, so one still
    // alive would block it forever. Leaving this scope destroys it, and on an exception that
    // happens before the handler runs.
    ProgressSender local = std::move(sender);
    result.emplace(work(local));
  } catch (...) {
    printer.join();
    throw;
  }
  printer.join();
  if (!*result)
    return fail(log->redact_quoting(result->error(),
                                    [](std::string text) { return redact_secrets(text); }));
  return std::move(*result);
}

}  // namespace vlmr
