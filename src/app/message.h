#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/image.h"
#include "app/workspace_views/timeline_handle.h"

namespace vlmr {

// Everything that can change the desktop state, by its fixed index. The
// payload travels beside the kind in a small variant, so that adding a kind
// costs nothing at compile time.
enum class MessageKind : std::uint8_t {
  FileDropped,
  AddFilesDialog,
  FilesAdded,
  SelectInput,
  MoveInput,
  RemoveSelectedInput,
  ChangeInputPage,
  AutoGridLayout,
  GridResolutionPreset,
  PrepareReferenceEdit,
  ExportReferenceClip,
  PrepareEditCache,
  MoveTimelineHandle,
  FocusNext,
  SetFrameDisplay,
  SelectScene,
  SplitSceneAtPlayhead,
  MergeScene,
  SetSnap,
  ChooseSaveLocation,
  SaveLocationChosen,
  RefreshFrame,
  TogglePlayback,
  NudgePlayhead,
  SetInAtPlayhead,
  SetOutAtPlayhead,
  InTextChanged,
  OutTextChanged,
  SetOutputFormat,
  SetCrf,
  WidthTextChanged,
  HeightTextChanged,
  ResolutionPresetChosen,
  SetBurnTimecode,
  SetBurnFrameNumber,
  GifFpsTextChanged,
  SetGifLoop,
  SetGifQuality,
  SetProResProfile,
  WorkersTextChanged,
  RetriesTextChanged,
  StartEncode,
  Cancel,
  OpenOutputFolder,
  Tick,
  SelectTab,
  SetSourceKind,
  OpenMediaDialog,
  InputsChanged,
  ChooseDefaultOutputDir,
  ClearDefaultOutputDir,
  ClearSaveLocation,
  DefaultOutputDirChosen,
  FpsTextChanged,
  StartFrameTextChanged,
  SetImageFormat,
  JpegQualityTextChanged,
  ColumnsTextChanged,
  RowsTextChanged,
  GridBackgroundTextChanged,
  SetGridFilename,
  CellWidthTextChanged,
  CellHeightTextChanged,
  SetColorPurpose,
  ColorSpaceSearchChanged,
  ResetOcioConfig,
  ChooseOcioConfig,
  OcioConfigChosen,
  InputColorSpaceChosen,
  OutputColorSpaceChosen,
  ThresholdTextChanged,
  MinSceneLengthTextChanged,
  DetectScenes,
  ExportScenes,
  SceneSelectionModeChanged,
  ToggleSceneChecked,
  SetSceneExportGif,
  StartConversion,
  PlaneTextChanged,
  SetAllPlanes,
  ReferenceUrlChanged,
  DownloadQualityChanged,
  RetryReferencePreview,
  SetEditMode,
  SelectReferenceSection,
  SelectWorkflowSection,
  SelectSettingsSection,
  ToggleJobLog,
  StartDownload,
  ImportIntoConvert,
  OpenFile,
  ToggleItemMenu,
  CloseItemMenu,
  ItemMenuAction,
  LibraryItemHovered,
  WindowFocusChanged,
  ShowMissingItems,
  RemoveLibraryItem,
  ClearLibraryHistory,
  RestoreLibraryHistory,
  LibraryFilterChanged,
  ShowHistory,
  ChangeLibraryPage,
  CopyText,
  CopyGif,
  RevealInFolder,
  ClearLog,
  SaveDiagnosticReport,
  PrepareFeedback,
  DiscardFeedbackPreview,
  SetFeedbackText,
  FeedbackTextEdited,
  FeedbackStepsEdited,
  SetFeedbackCategory,
  SetFeedbackSubject,
  FeedbackContactChanged,
  SetAttachDiagnostics,
  SetFeedbackSteps,
  SetErrorReporting,
  SetFeedbackReviewed,
  SubmitFeedback,
  CancelFeedbackSend,
  CleanUpdateCache,
  DiagnosticReportPathChosen,
  RepairTools,
  RollbackTools,
  CheckTools,
  CheckForUpdate,
  DownloadUpdate,
  Noop,
  InstallStepDone,
  InstallUpdate,
  RollbackApp,
  CancelUpdateWork,
  CancelToolWork,
  SetShowToolDetails,
  SetAutoCopyGif,
  SelectTheme,
  ChooseBackgroundImage,
  BackgroundImagePicked,
  BackgroundImageLoaded,
  ResetBackgroundImage,
  SelectLanguage,
  LibrarySearchChanged,
  PresetNameChanged,
  SetPresetEditing,
  ApplyBuiltinPreset,
  SavePreset,
  ApplySavedPreset,
  SaveSettings,
  // A press on a control that is disabled while a job runs; the gate's
  // refusal is what it is for.
  WaitingControlPressed,
};

inline constexpr std::size_t kMessageKindCount = 151;

constexpr std::size_t message_index(MessageKind kind) { return static_cast<std::size_t>(kind); }
// The variant's name as the code spells it ("SelectTab").
std::string_view message_kind_name(MessageKind kind);

// A pick-list option: its key and its display label.
struct Choice {
  std::string key;
  std::string label;
};

struct TimelineMove {
  double seconds = 0;
  TimelineHandle handle = TimelineHandle::Playhead;
};

// A path or key with a flag (a hovered Library item: entered or left).
struct TextFlag {
  std::string text;
  bool flag = false;
};

// The Library item menu's answer: the item and the chosen entry.
struct MenuAction {
  std::string path;
  Choice entry;
};

// The diagnostic report dialog's answer with the content captured when it
// opened.
struct ReportTarget {
  std::optional<std::filesystem::path> path;
  std::string content;
};

// A finished background image load: the request number, the path and the
// fitted image, or the error text.
struct BackgroundResult {
  std::uint64_t request = 0;
  std::string path;
  std::optional<ImageHandle> image;
  std::string error;
};

// A scene check box's answer: the scene's index and whether it is checked.
struct IndexFlag {
  std::size_t index = 0;
  bool flag = false;
};

using PathList = std::optional<std::vector<std::filesystem::path>>;
using OptionalPath = std::optional<std::filesystem::path>;

using MessagePayload =
    std::variant<std::monostate, bool, std::int64_t, std::string, OptionalPath, PathList, Choice,
                 TimelineMove, TextFlag, MenuAction, ReportTarget, BackgroundResult, IndexFlag>;

struct Message {
  MessageKind kind = MessageKind::Noop;
  MessagePayload payload;

  Message() = default;
  explicit Message(MessageKind k) : kind(k) {}
  Message(MessageKind k, MessagePayload p) : kind(k), payload(std::move(p)) {}

  // Payload readers; a missing payload of the asked type reads as empty.
  bool flag() const;
  std::int64_t number() const;
  const std::string& text() const;
  const OptionalPath& path() const;
  const PathList& paths() const;
};

inline Message message_flag(MessageKind k, bool v) { return {k, v}; }
inline Message message_number(MessageKind k, std::int64_t v) { return {k, v}; }
inline Message message_text(MessageKind k, std::string v) { return {k, std::move(v)}; }

}  // namespace vlmr
