/*
 * Supplies what the batch tests have in common: a log of progress events, filters that pick one
 * kind of event out of it, small clips made by the real ffmpeg, and a reader for the published
 * report. A test hands the log's sender to a run, drains it after the run has returned, and passes
 * the resulting list to the filters, which keep the order of sending.
 */
#pragma once

// Helpers of the batch tests: collected progress events, generated clips
// and the published report.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "batch/queue.h"
#include "foundation/progress.h"
#include "test_support.h"
#include "toolrun/process.h"

namespace vlmr::batch_test {

namespace fs = std::filesystem;

inline const MediaTools kTools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
inline const std::string kInvalidUtf8 = "path contains invalid UTF-8 characters";

// A progress channel whose events are taken once the run is over.
class EventLog {
 public:
  // The receiver sits in an optional because the channel's two ends arrive as a pair and are moved
  // into place in the constructor's body.
  EventLog() {
    auto channel = progress_channel();
    sender_ = std::move(channel.first);
    receiver_.emplace(std::move(channel.second));
  }
  const ProgressSender& sender() const { return sender_; }

  // Drops the test's own sender and takes every event sent.
  std::vector<ProgressEvent> drain() {
    // The loop below runs until the receiver has nothing more to give, so this log must let go of
    // its own sender first. Call it once, after the run: `sender()` refers to an empty sender from
    // here on.
    sender_ = ProgressSender();
    std::vector<ProgressEvent> all;
    while (auto event = receiver_->recv()) all.push_back(std::move(*event));
    return all;
  }

 private:
  ProgressSender sender_;
  std::optional<ProgressReceiver> receiver_;
};

inline std::vector<float> fractions(const std::vector<ProgressEvent>& events) {
  std::vector<float> out;
  for (const auto& e : events)
    if (const auto* p = std::get_if<event::Progress>(&e)) out.push_back(p->fraction);
  return out;
}

inline std::vector<std::string> logs(const std::vector<ProgressEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (const auto* l = std::get_if<event::Log>(&e)) out.push_back(l->line);
  return out;
}

inline std::vector<std::string> stages(const std::vector<ProgressEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (const auto* s = std::get_if<event::Stage>(&e)) out.push_back(s->text);
  return out;
}

inline std::vector<fs::path> batch_outputs(const std::vector<ProgressEvent>& events) {
  std::vector<fs::path> out;
  for (const auto& e : events)
    if (const auto* b = std::get_if<event::BatchOutput>(&e)) out.push_back(b->folder);
  return out;
}

// Attempt lines "[큐 N] ... · 시도 K" per job number 1..jobs.
inline std::vector<int> attempt_counts(const std::vector<std::string>& lines, int jobs) {
  // The whole line has to match. "[큐 2] clip · 시도 1" adds one to counts[1].
  static const std::regex kAttempt(R"(^\[큐 ([0-9]+)\] .* · 시도 [0-9]+$)");
  std::vector<int> counts(jobs, 0);
  std::smatch match;
  for (const auto& line : lines)
    if (std::regex_match(line, match, kAttempt)) {
      const int job = std::stoi(match[1].str());
      // Job numbers start at 1 and the vector at 0; a number outside 1..jobs is skipped instead of
      // indexing past the end.
      if (job >= 1 && job <= jobs) ++counts[job - 1];
    }
  return counts;
}

// Sorted names of a folder's entries.
inline std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  // With an error code the iterator does not throw on a folder it cannot open, so a missing folder
  // simply has no entries.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline bool has_hidden_leftover(const fs::path& folder) {
  for (const auto& name : entries(folder))
    if (name.starts_with(".vlmr-")) return true;
  return false;
}

inline void run_ffmpeg(std::vector<std::string> args) {
  // General options have to stand ahead of the caller's inputs and outputs. Without `-nostdin`
  // ffmpeg could read the test's terminal, and without `-y` it would not replace an existing file.
  args.insert(args.begin(), {"-hide_banner", "-nostdin", "-v", "error", "-y"});
  auto run =
      run_tool_with_limits(kTools.ffmpeg, args, CancelFlag(), std::chrono::seconds(60), 1 << 20);
  // ASSERT leaves this helper alone, not the test that called it, so a caller goes on after a
  // failed run.
  ASSERT_TRUE(run.ok()) << run.error();
}

// A small H.264 test clip of `seconds`.
inline void make_clip(const fs::path& file, double seconds) {
  // At 25 frames a second, a clip of 2 seconds has 50 frames.
  run_ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc2=size=64x48:rate=25:duration={}", seconds),
              "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", file.string()});
}

// The published "batch-report.json" of `folder`, read within its limits.
inline BatchReport read_report(const fs::path& folder) {
  auto bytes = read_batch_report_file(folder / kBatchReportFileName);
  // EXPECT is used because ASSERT cannot return from a function with a result. After a failure the
  // caller gets an empty report.
  EXPECT_TRUE(bytes.ok()) << bytes.error();
  if (!bytes.ok()) return {};
  auto report = parse_batch_report(*bytes);
  EXPECT_TRUE(report.ok()) << report.error();
  return report.ok() ? *report : BatchReport{};
}

}  // namespace vlmr::batch_test
