/*
 * Handles the feedback form's messages and takes a report through three steps: build and save it,
 * let the user confirm it, send it. The built report and the confirmation live in the state, and
 * sending needs both. A change to a form field drops them, so a report that goes out matches the
 * fields it was built from. The send runs on its own thread with a copy of the report and answers
 * with an event carrying its generation number, which tells a late answer from a current one.
 */
#include "app/feedback.h"

#include <utility>

#include "app/job_workers.h"
#include "app/pages/job_title.h"
#include "app/update.h"
#include "foundation/paths.h"
#include "foundation/text.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

using K = MessageKind;

// Adds one or two needles: "/a/clip.mov" gives itself and "clip.mov", since a text may name the
// file without its folder.
void add_path_needles(std::vector<std::string>& needles, const fs::path& path) {
  needles.push_back(utf8_lossy(path.native()));
  // "a/b/" has no last component; its text alone is hidden.
  const fs::path last = path.filename();
  if (!last.empty()) needles.push_back(utf8_lossy(last.native()));
}

// Leaving the review because the form changed: the notice goes too.
void invalidate(DesktopState& s) {
  s.feedback_report.reset();
  s.feedback_reviewed = false;
  s.feedback_status.clear();
}

// Leaving the review on the user's word: the notice stays.
void discard(DesktopState& s) {
  s.feedback_report.reset();
  s.feedback_reviewed = false;
}

// A pick list sends its option (key and label); a plain text is the key.
const std::string& picked_key(const Message& m) {
  if (const auto* choice = std::get_if<Choice>(&m.payload)) return choice->key;
  return m.text();
}

bool known_subject(std::string_view key) {
  for (const auto& [k, label] : kFeedbackSubjects)
    if (k == key) return true;
  return false;
}

Task prepare_feedback(DesktopState& s) {
  s.show_job_log = true;
  // Cleared before the build, so a report kept from an earlier build must be confirmed again if
  // this one fails.
  s.feedback_reviewed = false;
  auto prepared = build_feedback_submission(s);
  if (!prepared) {
    // An earlier report stays for review.
    s.feedback_status = prepared.error();
    return Task::none();
  }
  s.feedback_report = std::move(*prepared);
  s.feedback_status.clear();
  return update_app(s, message_number(K::SelectTab, kTabFeedback));
}

// Does nothing while a send runs, or unless a report is held and confirmed.
void submit_feedback(DesktopState& s) {
  if (s.feedback_sending || !s.feedback_reviewed || !s.feedback_report) return;
  FeedbackSubmission report = *s.feedback_report;
  // Frees the slot of an earlier send: assigning over a joinable std::thread would end the
  // program. It also sets the old cancel flag and raises the generation, so the new flag and the
  // number below must be taken after it.
  cancel_feedback_send(s);
  s.feedback_cancel = CancelFlag();
  const std::uint64_t generation = s.feedback_generation;
  WorkerSender tx = s.worker_tx;
  auto thread = spawn_slot_thread(
      [tx, report = std::move(report), cancel = s.feedback_cancel, generation] {
        auto reply = send_error_report(report, cancel);
        tx.send(worker::FeedbackSent{
            reply ? Result<std::optional<std::string>>(std::move(reply->report_id))
                  : Result<std::optional<std::string>>(std::move(reply).take_error()),
            generation});
      },
      // A sender that throws still ends the sending state with its text.
      [tx, generation](std::string text) {
        tx.send(worker::FeedbackSent{fail(std::move(text)), generation});
      });
  // The report and the confirmation stay when no thread could be started, so the user can submit
  // again at once.
  if (!thread) {
    s.feedback_status = thread.error();
    return;
  }
  s.feedback_thread = std::move(*thread);
  s.feedback_sending = true;
  s.feedback_status = std::string(kFeedbackSendingText);
}

}  // namespace

std::string feedback_context_label(const DesktopState& s) {
  if (s.feedback_subject == "auto")
    return current_job_title(s.job_title, s.active_workspace, s.page.operation, s.page.codec,
                             s.page.image_format);
  for (const auto& [key, label] : kFeedbackSubjects)
    if (key == s.feedback_subject) return std::string(label);
  return "기타 작업";
}

// The current page is held apart from the map of workspaces, so both are walked. The list may hold
// duplicates.
std::vector<std::string> feedback_needles(const DesktopState& s) {
  std::vector<std::string> needles;
  for (const fs::path& input : s.page.inputs) add_path_needles(needles, input);
  for (const auto& [page, workspace] : s.workspaces) {
    for (const fs::path& input : workspace.inputs) add_path_needles(needles, input);
    if (workspace.save_location) add_path_needles(needles, *workspace.save_location);
  }
  if (s.ocio_config) add_path_needles(needles, *s.ocio_config);
  if (s.page.save_location) add_path_needles(needles, *s.page.save_location);
  if (s.default_output_dir) add_path_needles(needles, *s.default_output_dir);
  if (const StateStore* store = loaded_store(s)) add_path_needles(needles, store->folder);
  if (auto home = env_value("HOME")) add_path_needles(needles, *home);
  needles.push_back(reference_link(s.page.reference_url));
  for (const auto& [page, workspace] : s.workspaces)
    needles.push_back(reference_link(workspace.reference_url));
  return needles;
}

// Composing takes the needles, then the form check adds the category, contact and diagnostics
// choice, and only a report that passes is saved. The loaded store is required because its folder
// receives the report.
Result<FeedbackSubmission> build_feedback_submission(const DesktopState& s) {
  const StateStore* store = loaded_store(s);
  if (!store) return fail(std::get<std::string>(s.store));
  // The recent error is a failure's own text; the status line may hold a
  // success ("copied", "saved"), so it is never taken for one.
  std::string error;
  // A recorded failure wins over the reference page's notice, which counts only while that page is
  // active. With neither, the report carries an empty error.
  if (s.failure_context) {
    error = s.failure_context->second;
  } else if (s.active_workspace == kTabReference && s.page.reference_preview &&
             s.page.reference_preview->notice) {
    error = *s.page.reference_preview->notice;
  }
  const std::vector<std::string> needles = feedback_needles(s);
  ErrorReport composed =
      compose_error_report(feedback_context_label(s), error, s.log_lines, s.feedback_text,
                           s.feedback_steps, s.tool_rows, needles);
  auto report = validate_feedback_form(std::move(composed), s.feedback_category, s.feedback_text,
                                       s.feedback_steps, s.feedback_contact, s.attach_diagnostics);
  if (!report) return std::move(report).take_error();
  return save_error_report(*report, store->folder, error_report_url());
}

// The flag is set before the join, or the caller would wait for the send to run its full course.
// Raising the generation then outdates an answer already queued: a send started as 4 no longer
// matches once the count is 5.
void cancel_feedback_send(DesktopState& s) {
  s.feedback_cancel.set();
  join_finished(s.feedback_thread);
  s.feedback_sending = false;
  ++s.feedback_generation;
}

// No value means the message belongs elsewhere. One that is ignored during a send still returns an
// empty task and so counts as handled.
std::optional<Task> update_feedback(DesktopState& s, const Message& m) {
  // While a send runs only the texts set from outside, the confirmation and
  // the cancel change the form; the report being sent is a copy.
  const bool sending = s.feedback_sending;
  switch (m.kind) {
    case K::PrepareFeedback:
      if (sending) return Task::none();
      return prepare_feedback(s);
    case K::DiscardFeedbackPreview:
      if (!sending) discard(s);
      return Task::none();
    case K::SetFeedbackText:
      s.feedback_text = m.text();
      discard(s);
      return Task::none();
    case K::SetFeedbackSteps:
      s.feedback_steps = m.text();
      discard(s);
      return Task::none();
    case K::FeedbackTextEdited:
      // Every editor action counts, a cursor move too: what was reviewed
      // may no longer be what the user looks at.
      if (sending) return Task::none();
      s.feedback_text = m.text();
      invalidate(s);
      return Task::none();
    case K::FeedbackStepsEdited:
      if (sending) return Task::none();
      s.feedback_steps = m.text();
      invalidate(s);
      return Task::none();
    case K::SetFeedbackCategory:
      if (sending) return Task::none();
      s.feedback_category = picked_key(m);
      invalidate(s);
      return Task::none();
    case K::SetFeedbackSubject:
      // An unknown key leaves the subject, the held report and its confirmation as they were.
      if (sending || !known_subject(picked_key(m))) return Task::none();
      s.feedback_subject = picked_key(m);
      invalidate(s);
      return Task::none();
    case K::FeedbackContactChanged:
      if (sending) return Task::none();
      s.feedback_contact = m.text();
      invalidate(s);
      return Task::none();
    case K::SetAttachDiagnostics:
      if (sending) return Task::none();
      s.attach_diagnostics = m.flag();
      invalidate(s);
      return Task::none();
    case K::SetFeedbackReviewed:
      s.feedback_reviewed = m.flag();
      return Task::none();
    case K::SubmitFeedback:
      submit_feedback(s);
      return Task::none();
    case K::CancelFeedbackSend:
      // The cancel comes first and the notice after it. The report stays for another try, but has
      // to be confirmed again.
      cancel_feedback_send(s);
      s.feedback_status = std::string(kFeedbackCancelledText);
      s.feedback_reviewed = false;
      return Task::none();
    default:
      return std::nullopt;
  }
}

}  // namespace vlmr
