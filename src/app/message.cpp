/*
 * Supplies the names of the message kinds and the forgiving payload readers that handlers use on a
 * Message. A name is found by using the kind's number as an index into a table laid out in enum
 * order. The readers look for one payload type each and fall back to an empty value instead of
 * throwing, so a handler can read a message without checking its payload first. The price is that
 * a missing payload looks the same as an empty one.
 */
#include "app/message.h"

#include <array>

namespace vlmr {
namespace {

// The order must be that of MessageKind: index 0 is FileDropped and index 150, the last of 151, is
// WaitingControlPressed. The compiler refuses too many names, but too few leave empty views at the
// end, and swapped names go unnoticed. A new kind therefore needs its name at the same position
// here and a higher kMessageKindCount.
constexpr std::array<std::string_view, kMessageKindCount> kNames = {
    "FileDropped",
    "AddFilesDialog",
    "FilesAdded",
    "SelectInput",
    "MoveInput",
    "RemoveSelectedInput",
    "ChangeInputPage",
    "AutoGridLayout",
    "GridResolutionPreset",
    "PrepareReferenceEdit",
    "ExportReferenceClip",
    "PrepareEditCache",
    "MoveTimelineHandle",
    "FocusNext",
    "SetFrameDisplay",
    "SelectScene",
    "SplitSceneAtPlayhead",
    "MergeScene",
    "SetSnap",
    "ChooseSaveLocation",
    "SaveLocationChosen",
    "RefreshFrame",
    "TogglePlayback",
    "NudgePlayhead",
    "SetInAtPlayhead",
    "SetOutAtPlayhead",
    "InTextChanged",
    "OutTextChanged",
    "SetOutputFormat",
    "SetCrf",
    "WidthTextChanged",
    "HeightTextChanged",
    "ResolutionPresetChosen",
    "SetBurnTimecode",
    "SetBurnFrameNumber",
    "GifFpsTextChanged",
    "SetGifLoop",
    "SetGifQuality",
    "SetProResProfile",
    "WorkersTextChanged",
    "RetriesTextChanged",
    "StartEncode",
    "Cancel",
    "OpenOutputFolder",
    "Tick",
    "SelectTab",
    "SetSourceKind",
    "OpenMediaDialog",
    "InputsChanged",
    "ChooseDefaultOutputDir",
    "ClearDefaultOutputDir",
    "ClearSaveLocation",
    "DefaultOutputDirChosen",
    "FpsTextChanged",
    "StartFrameTextChanged",
    "SetImageFormat",
    "JpegQualityTextChanged",
    "ColumnsTextChanged",
    "RowsTextChanged",
    "GridBackgroundTextChanged",
    "SetGridFilename",
    "CellWidthTextChanged",
    "CellHeightTextChanged",
    "SetColorPurpose",
    "ColorSpaceSearchChanged",
    "ResetOcioConfig",
    "ChooseOcioConfig",
    "OcioConfigChosen",
    "InputColorSpaceChosen",
    "OutputColorSpaceChosen",
    "ThresholdTextChanged",
    "MinSceneLengthTextChanged",
    "DetectScenes",
    "ExportScenes",
    "SceneSelectionModeChanged",
    "ToggleSceneChecked",
    "SetSceneExportGif",
    "StartConversion",
    "PlaneTextChanged",
    "SetAllPlanes",
    "ReferenceUrlChanged",
    "DownloadQualityChanged",
    "RetryReferencePreview",
    "SetEditMode",
    "SelectReferenceSection",
    "SelectWorkflowSection",
    "SelectSettingsSection",
    "ToggleJobLog",
    "StartDownload",
    "ImportIntoConvert",
    "OpenFile",
    "ToggleItemMenu",
    "CloseItemMenu",
    "ItemMenuAction",
    "LibraryItemHovered",
    "WindowFocusChanged",
    "ShowMissingItems",
    "RemoveLibraryItem",
    "ClearLibraryHistory",
    "RestoreLibraryHistory",
    "LibraryFilterChanged",
    "ShowHistory",
    "ChangeLibraryPage",
    "CopyText",
    "CopyGif",
    "RevealInFolder",
    "ClearLog",
    "SaveDiagnosticReport",
    "PrepareFeedback",
    "DiscardFeedbackPreview",
    "SetFeedbackText",
    "FeedbackTextEdited",
    "FeedbackStepsEdited",
    "SetFeedbackCategory",
    "SetFeedbackSubject",
    "FeedbackContactChanged",
    "SetAttachDiagnostics",
    "SetFeedbackSteps",
    "SetErrorReporting",
    "SetFeedbackReviewed",
    "SubmitFeedback",
    "CancelFeedbackSend",
    "CleanUpdateCache",
    "DiagnosticReportPathChosen",
    "RepairTools",
    "RollbackTools",
    "CheckTools",
    "CheckForUpdate",
    "DownloadUpdate",
    "Noop",
    "InstallStepDone",
    "InstallUpdate",
    "RollbackApp",
    "CancelUpdateWork",
    "CancelToolWork",
    "SetShowToolDetails",
    "SetAutoCopyGif",
    "SelectTheme",
    "ChooseBackgroundImage",
    "BackgroundImagePicked",
    "BackgroundImageLoaded",
    "ResetBackgroundImage",
    "SelectLanguage",
    "LibrarySearchChanged",
    "PresetNameChanged",
    "SetPresetEditing",
    "ApplyBuiltinPreset",
    "SavePreset",
    "ApplySavedPreset",
    "SaveSettings",
    "WaitingControlPressed",
};

// The readers return references, so their fallbacks need to outlive every call; these shared
// constants do, where a temporary would dangle.
const std::string kEmptyText;
const OptionalPath kNoPath;
const PathList kNoPaths;

}  // namespace

std::string_view message_kind_name(MessageKind kind) {
  const auto index = message_index(kind);
  // A number beyond the table, such as 200 cast to the enum, gives "?" instead of reading past the
  // end. The names are literals, so the returned view stays valid.
  return index < kNames.size() ? kNames[index] : std::string_view("?");
}

bool Message::flag() const {
  const bool* v = std::get_if<bool>(&payload);
  // False for a stored false and for a missing flag alike; code that must tell them apart has to
  // look at the payload itself.
  return v && *v;
}
std::int64_t Message::number() const {
  const std::int64_t* v = std::get_if<std::int64_t>(&payload);
  // A missing number reads as 0, which is also an ordinary value, so 0 alone does not prove that
  // one was sent.
  return v ? *v : 0;
}
// Reads only a plain string payload; the text inside a TextFlag or the path of a MenuAction is not
// found here. The reference points into this message and ends with it.
const std::string& Message::text() const {
  const std::string* v = std::get_if<std::string>(&payload);
  return v ? *v : kEmptyText;
}
const OptionalPath& Message::path() const {
  const OptionalPath* v = std::get_if<OptionalPath>(&payload);
  // An empty answer has two sources: a payload of another type, or an OptionalPath that was sent
  // without a path.
  return v ? *v : kNoPath;
}
const PathList& Message::paths() const {
  const PathList* v = std::get_if<PathList>(&payload);
  // No list and an empty list differ: the fallback holds no vector at all, while a sent list may
  // hold one with no entries.
  return v ? *v : kNoPaths;
}

}  // namespace vlmr
