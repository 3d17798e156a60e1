/*
 * Describes the file dialogs as data and turns what the user picked into a Message. Each builder
 * stores in `answer` the message kind its result should become, and dialog_answer later reads that
 * kind to choose the payload type. A new dialog whose payload is not a single optional path
 * therefore needs its own case there.
 */
#include "app/dialogs.h"

#include <fmt/format.h>

#include <chrono>

#include "foundation/translate.h"

namespace vlmr {

FileDialog pick_files_dialog(std::uint8_t language) {
  return {.kind = FileDialog::Kind::OpenFiles,
          .title = translate(language, "파일 추가"),
          .answer = MessageKind::FilesAdded};
}

// Differs from pick_files_dialog in its title and in its answer, InputsChanged instead of
// FilesAdded.
FileDialog open_media_dialog(std::uint8_t language) {
  return {.kind = FileDialog::Kind::OpenFiles,
          .title = translate(language, "미디어 선택"),
          .answer = MessageKind::InputsChanged};
}

FileDialog output_folder_dialog(std::uint8_t language) {
  return {.kind = FileDialog::Kind::ChooseFolder,
          .title = translate(language, "출력 상위 폴더 선택 · 내부에 새 작업 폴더를 만듭니다"),
          .answer = MessageKind::DefaultOutputDirChosen};
}

FileDialog ocio_config_dialog() {
  return {.kind = FileDialog::Kind::OpenFile,
          .filter = std::pair<std::string, std::vector<std::string>>{"OCIO", {"ocio"}},
          .answer = MessageKind::OcioConfigChosen};
}

FileDialog result_file_dialog(std::uint8_t language, std::string_view extension,
                              std::string suggested_name,
                              std::optional<std::filesystem::path> start_folder) {
  return {
      .kind = FileDialog::Kind::SaveFile,
      .title = translate(language, "결과 저장 위치"),
      .filter = std::pair<std::string, std::vector<std::string>>{"Media", {std::string(extension)}},
      .suggested_name = std::move(suggested_name),
      .start_folder = std::move(start_folder),
      .answer = MessageKind::SaveLocationChosen};
}

// The name carries whole seconds since the system clock's epoch, so 1700000000 gives
// "vlmr-diagnostic-1700000000.json". A clock set before the epoch counts as 0, which keeps a minus
// sign out of the name. Two calls within one second give the same name.
std::string diagnostic_report_name() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return fmt::format("vlmr-diagnostic-{}.json", seconds < 0 ? 0 : seconds);
}

// The report text travels in `content` and comes back through dialog_answer, so the text saved is
// the one built before the dialog was shown.
FileDialog diagnostic_report_dialog(std::uint8_t language, std::string bundle) {
  return {.kind = FileDialog::Kind::SaveFile,
          .title = translate(language, "진단 보고서 저장"),
          .filter = std::pair<std::string, std::vector<std::string>>{"JSON", {"json"}},
          .suggested_name = diagnostic_report_name(),
          .answer = MessageKind::DiagnosticReportPathChosen,
          .content = std::move(bundle)};
}

FileDialog background_image_dialog(std::uint8_t language) {
  return {.kind = FileDialog::Kind::OpenFile,
          .title = translate(language, "배경 이미지 선택"),
          .filter =
              std::pair<std::string, std::vector<std::string>>{
                  "Images", {"jpg", "jpeg", "png", "webp", "gif", "bmp"}},
          .answer = MessageKind::BackgroundImagePicked};
}

Message dialog_answer(const FileDialog& dialog,
                      const std::optional<std::vector<std::filesystem::path>>& chosen) {
  // No answer and an empty list both count as cancelled; this also guards the `front()` calls
  // below, which need at least one path.
  const bool cancelled = !chosen || chosen->empty();
  switch (dialog.answer) {
    case MessageKind::FilesAdded:
    case MessageKind::InputsChanged:
      // Keeps every chosen path, where the other cases take just the first. Cancelling sends an
      // empty list.
      return {dialog.answer, cancelled ? PathList{} : PathList{*chosen}};
    case MessageKind::SaveLocationChosen:
      // Carries the path as text, or nothing.
      if (cancelled) return {dialog.answer, OptionalPath{}};
      return {dialog.answer, OptionalPath{chosen->front()}};
    case MessageKind::DiagnosticReportPathChosen:
      // The content goes along even when the path is absent, so the receiver has to check the
      // path.
      return {
          dialog.answer,
          ReportTarget{cancelled ? OptionalPath{} : OptionalPath{chosen->front()}, dialog.content}};
    // Serves the dialogs that yield one path: the output folder, the OCIO configuration and the
    // background image.
    default:
      return {dialog.answer, cancelled ? OptionalPath{} : OptionalPath{chosen->front()}};
  }
}

}  // namespace vlmr
