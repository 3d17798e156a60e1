/*
 * Checks how the workflow options move between the page shown, the snapshots and presets, and the
 * pages kept aside by a workspace switch. Most option changes go through update_app messages,
 * while snapshots, presets and switches are also called directly on a booted state. The state has
 * one live page at a time, so a test that switches pages has to read s.page afresh to see the page
 * now shown. The last test covers the names given to result files.
 */
#include "app/options.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/update.h"
#include "app/workflow_options.h"
#include "app_test_support.h"
#include "foundation/paths.h"

namespace vlmr {
namespace {

TEST(WorkflowOptions, SnapshotAndApplyRoundTrip) {
  testing::TempDir dir;
  DesktopState s = testing::boot_in(dir.path());
  // The page keeps the codec as an index, and the snapshot turns it into the enumeration: index 2
  // becomes ProRes.
  s.page.codec = 2;
  s.page.width_text = "1280";
  s.page.fps_text = "25";
  s.workers_text = "3";
  const Options snapshot = snapshot_workflow_options(s);
  EXPECT_EQ(snapshot.tool, "Convert");
  EXPECT_EQ(snapshot.operation, "Video");
  EXPECT_EQ(snapshot.codec, Codec::ProRes);
  EXPECT_EQ(snapshot.width, "1280");
  EXPECT_EQ(snapshot.workers, "3");
  EXPECT_EQ(snapshot.config, s.ocio_config);

  Options preset = snapshot;
  preset.tool = "Grid";
  // A name no page knows must be ignored rather than fail the whole preset.
  preset.operation = "NoSuchOperation";
  preset.columns = "3";
  preset.color_purpose = Purpose::Custom;
  // Set on the page about to be left, so that the 0 expected below can only come from the Grid
  // page.
  s.page.operation = 1;
  Task task = apply_workflow_options(s, preset, "mine");
  EXPECT_EQ(task.kind, Task::Kind::ScrollAllToTop);
  // The preset's tool name picks the page, and the tab, the workspace and the workflow page must
  // all move to it together.
  EXPECT_EQ(s.tab, 1);
  EXPECT_EQ(s.active_workspace, 1);
  EXPECT_EQ(s.workflow_page, 1);
  EXPECT_EQ(s.page.operation, 0);  // the new page's own operation stays
  EXPECT_EQ(s.page.columns_text, "3");
  EXPECT_EQ(s.page.status_line, "프리셋 적용 · mine");
  EXPECT_EQ(snapshot_workflow_options(s).tool, "Grid");
  EXPECT_EQ(snapshot_workflow_options(s).columns, "3");
}

TEST(WorkflowOptions, APresetSizeOutsideTheListOpensTheCustomFields) {
  testing::TempDir dir;
  // Width, height and whether the custom fields should open. A width of 1280 alone, an empty pair
  // and 1920x1080 count as listed sizes; 480 alone, 540 as the height and 640x360 do not.
  const std::tuple<std::string, std::string, bool> sizes[] = {
      {"480", "", true},   {"640", "360", true}, {"", "540", true},
      {"1280", "", false}, {"", "", false},      {"1920", "1080", false}};
  for (const auto& [width, height, custom] : sizes) {
    DesktopState s = testing::boot_in(dir.path());
    // Starts at the opposite of the expected value, so a flag that was left untouched fails the
    // case.
    s.page.custom_size = !custom;
    Options o = snapshot_workflow_options(s);
    o.width = width;
    o.height = height;
    (void)apply_workflow_options(s, o, "p");
    EXPECT_EQ(s.page.custom_size, custom) << width << "x" << height;
    EXPECT_EQ(s.page.width_text, width);
    EXPECT_EQ(s.page.height_text, height);
  }
}

TEST(WorkflowOptions, ResultFileSurvivesOnlyAMatchingClipOrVideo) {
  testing::TempDir dir;
  struct Case {
    std::string operation, file;
    Codec codec;
    bool kept;
  };
  // The file stays when the operation is Clip or Video and the name ends in the codec's extension.
  // SequenceVideo loses it although the name fits, and /o/.mp4 loses it because a name made of a
  // leading dot and letters has no extension for std::filesystem.
  const Case cases[] = {
      {"Clip", "/o/a.mp4", Codec::H264, true},  {"Video", "/o/a.mp4", Codec::Hevc, true},
      {"Clip", "/o/a.gif", Codec::H264, false}, {"SequenceVideo", "/o/a.mp4", Codec::H264, false},
      {"Clip", "/o/.mp4", Codec::H264, false},
  };
  for (const auto& c : cases) {
    DesktopState s = testing::boot_in(dir.path());
    s.page.save_location = c.file;
    s.page.custom_save_location = true;
    Options o = snapshot_workflow_options(s);
    o.operation = c.operation;
    o.codec = c.codec;
    (void)apply_workflow_options(s, o, "p");
    EXPECT_EQ(s.page.save_location.has_value(), c.kept) << c.operation << c.file;
    // The path and its flag go together; a flag without a path would claim a chosen file that is
    // not there.
    EXPECT_EQ(s.page.custom_save_location, c.kept);
  }
}

TEST(Workspaces, APageShownAgainUnderAnotherOcioConfigurationAsksForItsSpaces) {
  testing::TempDir dir;
  // The explicit type makes the list one of bytes, like the field, since bare literals would make
  // it one of int.
  for (std::uint8_t operation : {std::uint8_t{0}, std::uint8_t{4}}) {
    DesktopState s = testing::boot_in(dir.path());
    s.page.operation = operation;
    s.page.input_space = "Gone";
    switch_workspace(s, 1);
    // Changed while page 0 is put aside, so on its return the configuration it was left under no
    // longer matches.
    s.ocio_config = "/elsewhere/config.ocio";
    // Cleared so that an error seen below comes from the switch back to page 0.
    s.ocio_error.reset();
    switch_workspace(s, 0);
    EXPECT_EQ(s.page.operation, operation);
    // Of the two operations, only 4 asks for the spaces again; 0 comes back without an error.
    EXPECT_EQ(s.ocio_error.has_value(), operation == 4);
    if (s.ocio_error) {
      EXPECT_EQ(*s.ocio_error, "현재 OCIO 설정에서 색공간을 다시 선택해주세요.");
    }
    // The page already shown changes nothing.
    s.playing = true;
    switch_workspace(s, 0);
    EXPECT_TRUE(s.playing);
  }
}

// A page with every field away from its start value, the same on every
// call, so that a field a page switch drops or resets shows.
Workspace unusual_page() {
  const ImageHandle frame{.id = 7, .width = 2, .height = 1, .file = "/frames/7.png"};
  const MediaProbe probe{.path = "/in/a.mov", .codec_name = "prores", .duration = 3.5, .fps = 25};
  // A field added to Workspace should get an unusual value here too. One left at its start value
  // would pass the comparison even if a switch had reset it.
  Workspace w;
  w.config_when_left = "/ocio/old.ocio";
  w.inputs = {"/in/a.mov", "/in/b.mov"};
  w.media_probe = probe;
  w.probe_running = true;
  w.save_location = "/out/a.mp4";
  w.custom_save_location = true;
  w.batch_output = "/out/batch";
  w.playhead = 1.25;
  w.in_text = "0.500";
  w.out_text = "2.000";
  w.still_frame = frame;
  // The two handles differ in their id, so a swapped or doubled pair would be noticed.
  w.range_frames = std::pair(frame, ImageHandle{.id = 8});
  w.range_frames_key = FrameRange{.path = "/in/a.mov", .start = 0.5, .last = 2};
  w.filmstrip = {frame};
  w.waveform = {0.25f, 0.5f};
  w.edit_assets = "/cache/edit.mp4";
  w.proxy_probe = MediaProbe{.path = "/cache/edit.mp4", .has_audio = true};
  w.snap = false;
  w.frame_display = true;
  w.edit_mode = true;
  w.scenes = {{0, 1}, {1, 3.5}};
  w.selected_scene = 1;
  w.checked_scenes = {0, 1};
  w.scene_mode = "all";
  w.export_scenes_gif = true;
  w.operation = 5;
  w.codec = 3;
  w.crf = 23;
  w.width_text = "1280";
  w.height_text = "720";
  w.custom_size = true;
  w.fps_text = "25";
  w.start_frame_text = "1";
  w.burn_timecode = true;
  w.burn_frame_number = true;
  w.gif_fps_text = "10";
  w.gif_loop = false;
  w.gif_quality = 1;
  w.prores_profile = 3;
  w.image_format = 1;
  w.jpeg_quality_text = "80";
  w.columns_text = "3";
  w.rows_text = "2";
  w.cell_width_text = "320";
  w.cell_height_text = "180";
  w.grid_sizing = "전체 해상도 지정";
  w.grid_background_text = "white";
  w.grid_filename = true;
  w.color_purpose = 5;
  w.color_space_search = "srgb";
  w.input_space = "Raw";
  w.output_space = "Output - Rec.709";
  w.plane_text = "diffuse";
  w.all_planes = true;
  w.threshold_text = "0.4";
  w.min_scene_text = "1.0";
  w.download_quality = "720p";
  w.preset_name = "mine";
  w.preset_editing = true;
  w.reference_url = "https://example.test/v";
  w.reference_edit_url = "https://example.test/e";
  w.reference_edit_failed_url = "https://example.test/f";
  w.status_line = "shown";
  w.job_progress = 0.75f;
  return w;
}

TEST(Workspaces, APageComesBackWithEveryFieldAfterOtherPagesWereShown) {
  testing::TempDir dir;
  DesktopState s = testing::boot_in(dir.path());
  s.page = unusual_page();
  // Raw pointers kept to compare identity: the very same objects must return, not equal copies.
  const DensePreviewState* dense = s.page.dense_preview.get();
  const ReferencePreviewState* reference = s.page.reference_preview.get();
  // Through a page shown for the first time and one brought back.
  for (std::uint8_t page : {kTabGrid, kTabReference, kTabGrid, kTabConvert})
    switch_workspace(s, page);
  // The route ends on the page it began with, after Grid was shown twice and Reference once.
  ASSERT_EQ(s.active_workspace, kTabConvert);
  // The controllers come back themselves, not fresh ones.
  EXPECT_EQ(s.page.dense_preview.get(), dense);
  EXPECT_EQ(s.page.reference_preview.get(), reference);
  // Moving the controllers out leaves both pointers null on the page, so the comparison covers the
  // plain fields. The pair keeps the objects alive until the test ends.
  const auto held = std::pair(std::move(s.page.dense_preview), std::move(s.page.reference_preview));
  Workspace expected = unusual_page();
  // Leaving a page records the configuration in force at that moment, so the old value set by
  // unusual_page is rightly replaced.
  expected.config_when_left = s.ocio_config;
  // The second call built controllers of its own; they are dropped to match the page, whose
  // pointers are now null.
  expected.dense_preview.reset();
  expected.reference_preview.reset();
  EXPECT_TRUE(s.page == expected);
}

TEST(WorkflowOptions, ColourSpacesByPurpose) {
  const std::vector<ColorSpaceInfo> spaces = {{.name = "Raw", .isData = true},
                                              {.name = "Utility - ACEScg Linear"},
                                              {.name = "Output - Rec.709"}};
  // No space carries the first name, so the second one decides, and it is enough that it occurs
  // within a longer name.
  EXPECT_EQ(*find_color_space(spaces, "ACES - ACEScg", "ACEScg"), "Utility - ACEScg Linear");
  auto missing = find_color_space(spaces, "Output - sRGB", "sRGB");
  ASSERT_FALSE(missing);
  // The error lists both names that were tried.
  EXPECT_EQ(missing.error(), "OCIO 설정에 필요한 색공간이 없습니다: Output - sRGB / sRGB");
  auto review = color_spaces_for_purpose(2, spaces, false, "x", "y");
  ASSERT_TRUE(review);
  // Purpose 2 finds its spaces in the list and ignores the x and y passed as the current choice.
  EXPECT_EQ(review->first, "Utility - ACEScg Linear");
  EXPECT_EQ(review->second, "Output - Rec.709");
  // Purpose 4 gives the input space for the output as well, while 5 keeps the output that was
  // passed.
  EXPECT_EQ(color_spaces_for_purpose(4, spaces, false, "in", "out")->second, "in");
  EXPECT_EQ(color_spaces_for_purpose(5, spaces, false, "in", "out")->second, "out");
  EXPECT_FALSE(color_spaces_for_purpose(1, spaces, false, "in", "out"));
}

using K = MessageKind;
namespace fs = std::filesystem;

TEST(OptionMessages, SettersSizesAndTheResultFile) {
  testing::TempDir dir;
  DesktopState s = testing::boot_in(dir.path());
  // The setter stores the text as typed, trailing space included, so typing is not disturbed.
  update_app(s, message_text(K::FpsTextChanged, "25 "));
  update_app(s, message_number(K::SetCrf, 23));
  update_app(s, message_flag(K::SetGifLoop, false));
  EXPECT_EQ(s.page.fps_text, "25 ");
  EXPECT_EQ(s.page.crf, 23);
  EXPECT_FALSE(s.page.gif_loop);

  s.page.width_text = "640";
  s.page.height_text = "360";
  // Choosing custom only opens the fields and keeps the numbers in them; original closes them and
  // empties both.
  update_app(s, message_text(K::ResolutionPresetChosen, "custom"));
  EXPECT_TRUE(s.page.custom_size);
  EXPECT_EQ(s.page.width_text, "640");
  update_app(s, message_text(K::ResolutionPresetChosen, "original"));
  EXPECT_FALSE(s.page.custom_size);
  EXPECT_EQ(s.page.width_text, "");
  EXPECT_EQ(s.page.height_text, "");
  // The value has the form width:height, and the part after the colon fills the height field.
  update_app(s, message_text(K::ResolutionPresetChosen, "-2:720"));
  EXPECT_EQ(s.page.height_text, "720");
  // Typing opens the custom fields even when the text is no number.
  update_app(s, message_text(K::WidthTextChanged, "abc"));
  EXPECT_TRUE(s.page.custom_size);
  // The width and height are read out of the label itself, and the sizing mode switches to the
  // full resolution along with them.
  update_app(s, message_text(K::GridResolutionPreset, "4K · 3840×2160"));
  EXPECT_EQ(s.page.grid_sizing, "전체 해상도 지정");
  EXPECT_EQ(s.page.width_text, "3840");
  update_app(s, message_text(K::GridResolutionPreset, "셀 크기 지정"));
  EXPECT_EQ(s.page.grid_sizing, "셀 크기 지정");

  s.page.save_location = "/o/a.mp4";
  s.page.custom_save_location = true;
  // A new format drops the chosen result file and its flag at once, so a name with the old
  // extension is not carried over.
  update_app(s, message_number(K::SetOutputFormat, 4));
  EXPECT_EQ(s.page.codec, 4);
  EXPECT_FALSE(s.page.save_location);
  EXPECT_FALSE(s.page.custom_save_location);

  // A later input page is set by hand to show that a change of the columns goes back to the first
  // one.
  s.input_page = 3;
  update_app(s, message_text(K::ColumnsTextChanged, "2"));
  EXPECT_EQ(s.page.columns_text, "2");
  EXPECT_EQ(s.input_page, 0u);
}

TEST(OptionMessages, ColourSpaceChoicesAndTheOcioConfiguration) {
  testing::TempDir dir;
  // Set before the boot and held for the whole test, so that every resolve_ocio_config call below
  // gives the same file.
  testing::ScopedEnv ocio("VLMR_OCIO_CONFIG", VLMR_SOURCE_DIR "/assets/aces_1.2/config.ocio");
  DesktopState s = testing::boot_in(dir.path());
  s.page.color_purpose = 4;  // preserve
  update_app(s, message_text(K::InputColorSpaceChosen, "Input - A"));
  // Under purpose 4 the output follows the input, so one choice changes both and the purpose
  // stays.
  EXPECT_EQ(s.page.output_space, "Input - A");
  EXPECT_EQ(s.page.color_purpose, 4);
  update_app(s, message_number(K::SetColorPurpose, 1));
  update_app(s, message_text(K::InputColorSpaceChosen, "Input - B"));
  // Picking a space by hand no longer fits purpose 1, so the purpose moves to 5, which takes the
  // spaces as chosen.
  EXPECT_EQ(s.page.color_purpose, 5);
  EXPECT_FALSE(s.ocio_error);

  s.page.color_purpose = 0;
  update_app(s, Message(K::ResetOcioConfig));
  ASSERT_FALSE(s.ocio_error) << *s.ocio_error;
  EXPECT_EQ(s.page.status_line, fmt::format("OCIO · {} 색공간", s.color_spaces.size()));
  EXPECT_FALSE(s.color_spaces.empty());
  EXPECT_EQ(s.ocio_config, resolve_ocio_config());
  EXPECT_TRUE(fs::exists(dir / "state.json"));

  // A file that is no configuration leaves everything as it was.
  testing::write_file(dir / "bad.ocio", "not a config");
  // A copy, since the comparison needs the list as it was before the bad file was tried.
  const auto spaces = s.color_spaces;
  update_app(s, Message(K::OcioConfigChosen, OptionalPath{dir / "bad.ocio"}));
  ASSERT_TRUE(s.ocio_error);
  EXPECT_EQ(s.page.status_line, *s.ocio_error);
  EXPECT_EQ(s.color_spaces, spaces);
  EXPECT_EQ(s.ocio_config, resolve_ocio_config());
  // A message without a path, as from a dialog closed without a choice, leaves the earlier error
  // on the line.
  update_app(s, Message(K::OcioConfigChosen, OptionalPath{}));
  EXPECT_EQ(s.page.status_line, *s.ocio_error);
}

TEST(OptionMessages, BuiltinAndSavedPresets) {
  testing::TempDir dir;
  DesktopState s = testing::boot_in(dir.path());
  update_app(s, message_text(K::ApplyBuiltinPreset, "simple"));
  EXPECT_EQ(s.page.status_line, "프리셋 적용 · simple");
  update_app(s, message_text(K::ApplyBuiltinPreset, "nope"));
  EXPECT_NE(s.page.status_line, "프리셋 적용 · nope");
  // While a probe runs the preset is refused silently, which the line emptied beforehand makes
  // visible.
  s.page.probe_running = true;
  s.page.status_line.clear();
  update_app(s, message_text(K::ApplyBuiltinPreset, "simple"));
  EXPECT_EQ(s.page.status_line, "");
  s.page.probe_running = false;

  // A name of blanks counts as empty, so nothing is saved under it.
  update_app(s, message_text(K::PresetNameChanged, "  "));
  update_app(s, Message(K::SavePreset));
  EXPECT_EQ(s.page.status_line, "프리셋 이름을 입력해주세요.");
  // The saved value is 21; the page is moved to 30 before the preset is applied, so 21 can only
  // come back from the preset.
  s.page.crf = 21;
  update_app(s, message_flag(K::SetPresetEditing, true));
  update_app(s, message_text(K::PresetNameChanged, " mine "));
  update_app(s, Message(K::SavePreset));
  EXPECT_EQ(s.page.status_line, "프리셋 저장 완료");
  EXPECT_FALSE(s.page.preset_editing);
  // The quotes are part of the search: they show that the name was stored trimmed, because \" mine
  // \" would not match.
  EXPECT_NE(testing::read_file(dir / "state.json").find("\"mine\""), std::string::npos);
  s.page.crf = 30;
  update_app(s, message_text(K::ApplySavedPreset, "mine"));
  EXPECT_EQ(s.page.status_line, "프리셋 적용 · mine");
  EXPECT_EQ(s.page.crf, 21);
}

TEST(OutputPaths, ReferenceResultNamesFollowTheUtcTime) {
  testing::TempDir dir;
  DesktopState s = testing::boot_in(dir / "data");
  update_app(s, message_number(K::SelectTab, kTabReference));
  s.page.codec = 0;
  // Takes the time back to midnight UTC and adds 14:05:09. The remainder is 50400, so midnight is
  // 1765929600 and the result 1765980309, which gives 140509 in the names whatever the local time
  // zone.
  const std::int64_t at = 1765980000 - (1765980000 % 86400) + 14 * 3600 + 5 * 60 + 9;
  const Result<fs::path> folder = dir.path();
  auto first = default_reference_output_path(s, folder, at);
  ASSERT_TRUE(first) << first.error();
  // With no input the page's name serves as the stem; codec 0 gives the mp4 extension.
  EXPECT_EQ(*first, dir / "Reference_conv_140509.mp4");
  // An empty file is enough to make the name taken for the next call.
  testing::write_file(*first, "");
  // The shared free-name rule puts the number before the trailing digits.
  auto second = single_output_path(s, folder, at);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, dir / "Reference_conv_2_140509.mp4");

  update_app(s, message_number(K::SelectTab, kTabConvert));
  // The colon in the input's name becomes an underscore, and codec 2 gives the mov extension.
  s.page.inputs = {"/m/shot:01.mov"};
  s.page.codec = 2;
  EXPECT_EQ(*default_reference_output_path(s, folder, at), dir / "shot_01_conv_140509.mov");
  // Neither a nor a/b exists yet; asking for the path creates the folders on the way.
  auto nested = single_output_path(s, Result<fs::path>(dir / "a/b"), at);
  ASSERT_TRUE(nested);
  EXPECT_TRUE(fs::is_directory(dir / "a/b"));
  // A folder that already failed is passed on as a failure instead of giving a path.
  EXPECT_FALSE(default_reference_output_path(s, fail("no folder"), at));

  // A chosen file is used while nothing stands there.
  s.page.save_location = (dir / "mine.mov").string();
  s.page.custom_save_location = true;
  EXPECT_EQ(*single_output_path(s, folder, at), dir / "mine.mov");
  // The link points to a target that does not exist. A check that follows links would call the
  // name free, yet an entry stands there, so it must count as taken.
  fs::create_symlink(dir / "gone", dir / "mine.mov");
  auto taken = default_reference_output_path(s, folder, at);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "출력 파일이 이미 있습니다. 다른 이름을 선택해주세요.");
}

}  // namespace
}  // namespace vlmr
