/*
 * Builds and refreshes the two work pages of the window, the converter on tab 0 and the grid
 * maker. The constructor makes the widgets once; from then on WorkflowPage::sync takes the whole
 * DesktopState and hands it to each part, which writes its texts, visibility and enabled state
 * from it. Control flows back as messages: buttons and clicks on the grid give them to sender_.
 * The page keeps a pointer to the last state, since size callbacks and some press handlers run
 * between passes. The editor pane is made late, at the first need or by build_next_part.
 */
#include "desktop/workflow_page.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "app/inputs.h"
#include "app/studio/view_text.h"
#include "app/view_facts.h"
#include "app/workspace_views/input_kind.h"
#include "app/workspace_views/output_summary.h"
#include "app/workspace_views/start_gate.h"
#include "app/workspace_views/workflow_layout.h"
#include "desktop/edit_panel.h"
#include "desktop/root_view.h"
#include "desktop/view_helpers.h"
#include "desktop/view_parts.h"
#include "desktop/workflow_settings.h"
#include "foundation/translate.h"

namespace vlmr {
namespace {

using K = MessageKind;

// The row number is the operation number: the card of row i sends i with SetSourceKind, and
// sync_header marks the card whose i equals the current operation. Reordering the rows would put
// the wrong words on the cards. Column 0 is the title, column 1 the line under it.
constexpr std::string_view kTypeLabels[7][2] = {
    {"영상 변환", "MP4 / MOV 리뷰·납품"},
    {"영상 → 이미지", "EXR / PNG / JPG"},
    {"클립 / GIF", "GIF / MP4 / MOV 구간 편집"},
    {"이미지 → 영상", "Review Movie"},
    {"영상 → ACES", "Linear EXR"},
    {"ACES → PNG", "Preview PNG"},
    {"EXR 레이어 추출", "AOV / Plane"},
};

// The last component of a path as text (invalid UTF-8 replaced), empty
// when there is none.
std::string file_name_text(const std::filesystem::path& path) {
  return QString::fromUtf8(path.filename().native()).toStdString();
}

// Null both when the path has no entry and when its entry holds no image. The pointer leads into
// the state's map, so use it within the pass and don't keep it.
const ImageHandle* thumbnail_of(const DesktopState& s, const std::filesystem::path& path) {
  const auto it = s.input_thumbnails.find(path.string());
  return it == s.input_thumbnails.end() || !it->second.image ? nullptr : &*it->second.image;
}

}  // namespace

// --- input rows

InputRow::InputRow(QWidget* parent) : QWidget(parent) {
  auto* r = row(this, 8);
  auto* slot = new QWidget(this);
  slot->setFixedSize(48, 28);
  auto* stack = new QStackedLayout(slot);
  // StackAll shows both layers at once in the same 48 by 28 pixels, so sync has to blank the one
  // that isn't wanted.
  stack->setStackingMode(QStackedLayout::StackAll);
  picture_ = new PictureView(slot);
  number_ = new TextView(slot, 11, false, TextView::Tone::Muted);
  auto* centre = new QWidget(slot);
  auto* c = row(centre, 0);
  c->addWidget(number_, 0, Qt::AlignCenter);
  stack->addWidget(picture_);
  stack->addWidget(centre);
  name_ = new TextView(this, 11);
  name_->set_fill_width(true);
  r->addWidget(slot, 0, Qt::AlignVCenter);
  r->addWidget(name_, 1, Qt::AlignVCenter);
}

void InputRow::sync(const std::filesystem::path& path, std::size_t index,
                    const ImageHandle* thumbnail) {
  // With a thumbnail the number is emptied; without one the picture is, and the row shows its
  // place counted from 1: index 0 gives "01", index 99 gives "100".
  picture_->sync(thumbnail ? std::optional<ImageHandle>(*thumbnail) : std::nullopt);
  number_->set_text(thumbnail ? std::string() : fmt::format("{:02}", index + 1));
  name_->set_text(ellipsize(file_name_text(path), 48));
}

// --- editor pane

EditorPane::EditorPane(QWidget* parent, RootView& root, Sender send)
    : QWidget(parent), rows_(nullptr, nullptr) {
  // Everything sits in one scrolled column: caption, preview box, name, media line, then the
  // timeline slot and the input list, which share the last place. sync shows one of those two at a
  // time, so they don't divide the room.
  auto* outer = column(this, 0);
  editor_scroll_ = new QScrollArea(this);
  editor_scroll_->setWidgetResizable(true);
  editor_scroll_->setFrameShape(QFrame::NoFrame);
  editor_scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  editor_scroll_->setFocusPolicy(Qt::NoFocus);
  root.register_widget("workflow-editor", editor_scroll_, false);
  outer->addWidget(editor_scroll_);
  auto* content = new QWidget(editor_scroll_->viewport());
  auto* l = column(content, 10, 16);
  column_ = l;
  caption_ = new TextView(content, 11, false, TextView::Tone::Muted);
  l->addWidget(caption_);
  preview_box_ = styled_frame(content, "video");
  preview_box_->setObjectName("preview-box");
  auto* box = new QStackedLayout(preview_box_);
  // The placeholder lies in the same area as the picture; sync hides it as soon as there is
  // something to draw.
  box->setStackingMode(QStackedLayout::StackAll);
  preview_ = new PictureView(preview_box_);
  auto* centre = new QWidget(preview_box_);
  auto* c = row(centre, 0);
  placeholder_ = new TextView(centre, 12);
  placeholder_->setObjectName("preview-placeholder");
  placeholder_->set_colour(Rgba{180, 184, 192});
  c->addWidget(placeholder_, 0, Qt::AlignCenter);
  box->addWidget(preview_);
  box->addWidget(centre);
  l->addWidget(preview_box_);
  name_ = new TextView(content, 14);
  name_->set_fill_width(true);
  name_->setObjectName("input-name");
  l->addWidget(name_);
  media_ = new TextView(content, 11, false, TextView::Tone::Muted);
  media_->set_fill_width(true);
  media_->set_elide(true);
  media_->setFixedHeight(16);
  l->addWidget(media_);
  // The edit timeline panel takes this place in timeline mode.
  timeline_slot_ = new QWidget(content);
  timeline_slot_->setObjectName("timeline-slot");
  auto* slot = column(timeline_slot_, 0);
  edit_panel_ = new EditPanel(timeline_slot_, root, std::move(send));
  slot->addWidget(edit_panel_);
  slot->addStretch(1);
  l->addWidget(timeline_slot_, 1);
  list_ = new QWidget(content);
  auto* list = column(list_, 10);
  list_header_ = new TextView(list_, 12);
  list_header_->setObjectName("input-list-header");
  list->addWidget(list_header_);
  sources_ = new QScrollArea(list_);
  sources_->setWidgetResizable(true);
  sources_->setFrameShape(QFrame::NoFrame);
  sources_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  sources_->setFocusPolicy(Qt::NoFocus);
  root.register_widget("workflow-sources", sources_, false);
  auto* rows = new QWidget(sources_);
  auto* rows_layout = column(rows, 6);
  rows_layout->addStretch(1);
  sources_->setWidget(rows);
  // The rows_ made in the initialiser list has no layout; this one replaces it and must be in
  // place before the first sync.
  rows_ = KeyedRows<InputRow>(rows_layout, rows);
  list->addWidget(sources_, 1);
  l->addWidget(list_, 1);
  editor_scroll_->setWidget(content);
}

// Brings the pane to the state at the given size. The size is passed in because the height decides
// how tall the preview box may be, and WorkflowPage calls this both from its own sync and when the
// host is resized. The layout writes are guarded by comparisons, so an unchanged pass doesn't
// cause a new layout.
void EditorPane::sync(const DesktopState& s, QSize size) {
  // The code below takes inputs.front(), which needs at least one input.
  if (s.page.inputs.empty()) return;
  const bool timeline = timeline_mode(s.page.operation, s.convert_section);
  // In timeline mode the column scrolls as a whole when the pane cannot
  // hold the panel and the least preview box: always when compact, and
  // also above that on a short window.
  const auto policy = timeline ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff;
  if (editor_scroll_->verticalScrollBarPolicy() != policy) {
    editor_scroll_->setVerticalScrollBarPolicy(policy);
    count_widget_write();
  }
  caption_->set_text(ui_text(s, "입력 미디어"));
  // The box: fixed, or filling what the rest leaves in timeline mode. The
  // stretch goes to the box when it fills; the timeline slot only takes the
  // rest of a scrolled column.
  const auto box_height = preview_box_height(timeline, size.height());
  if (box_height) {
    sync_fixed_height(preview_box_, static_cast<int>(*box_height));
  } else if (preview_box_->minimumHeight() != static_cast<int>(kMinimumPreviewBox) ||
             preview_box_->maximumHeight() != QWIDGETSIZE_MAX) {
    // An earlier pass may have fixed the height, so going back to filling has to reset both the
    // minimum and the maximum.
    preview_box_->setMinimumHeight(static_cast<int>(kMinimumPreviewBox));
    preview_box_->setMaximumHeight(QWIDGETSIZE_MAX);
    count_widget_write();
  }
  // The two factors add up to 1: a filling box takes the spare room from the slot, a fixed box
  // leaves it to the slot.
  const int box_stretch = box_height ? 0 : 1;
  if (column_->stretch(column_->indexOf(preview_box_)) != box_stretch) {
    column_->setStretchFactor(preview_box_, box_stretch);
    column_->setStretchFactor(timeline_slot_, 1 - box_stretch);
    count_widget_write();
  }
  // The first input stands for the whole set here. A still frame wins over its thumbnail; with
  // neither, the view is cleared and the placeholder says whether work is still under way or the
  // file has no preview.
  const ImageHandle* first_thumb = thumbnail_of(s, s.page.inputs.front());
  if (s.page.still_frame)
    preview_->sync(s.page.still_frame);
  else
    preview_->sync(first_thumb ? std::optional<ImageHandle>(*first_thumb) : std::nullopt);
  const bool picture = s.page.still_frame || first_thumb;
  sync_visible(placeholder_, !picture);
  if (!picture)
    placeholder_->set_text(ui_text(s, s.input_thumbs_pending != 0 || s.page.probe_running
                                          ? "미리보기 준비 중…"
                                          : "미리보기를 표시할 수 없는 파일입니다."));
  name_->set_text(ellipsize(file_name_text(s.page.inputs.front()), 54));
  media_->set_text(first_input_media_line(s));
  // Timeline mode alone isn't enough: until media_probe is there, the list stays in view.
  const bool panel = timeline && s.page.media_probe.has_value();
  sync_visible(timeline_slot_, panel);
  sync_visible(list_, !panel);
  if (panel) {
    edit_panel_->sync(s, !s.job_running && !s.page.probe_running, static_cast<float>(size.width()),
                      0);
    return;
  }
  list_header_->set_text(ui_text(s, fmt::format("입력 파일 · {}개", s.page.inputs.size())));
  // At most 200 rows are made, which bounds the number of widgets. The header above still gives
  // the full count, so 1000 inputs read as 1000 with 200 rows below.
  const std::size_t shown = std::min<std::size_t>(s.page.inputs.size(), 200);
  // The path serves as the key of a row and the index is handed over separately, so the number a
  // row shows isn't part of its identity.
  rows_.sync(
      std::span<const std::filesystem::path>(s.page.inputs.data(), shown),
      [](const std::filesystem::path& p) { return p.native(); },
      [](QWidget* owner) { return new InputRow(owner); },
      [&s](InputRow& r, const std::filesystem::path& p, std::size_t i) {
        r.sync(p, i, thumbnail_of(s, p));
      });
}

// --- grid preview

GridPreview::GridPreview(QWidget* parent, Sender& sender) : QWidget(parent), sender_(sender) {
  setObjectName("grid-preview");
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// Gathers what the painting needs into a Snapshot and repaints only if it differs from the one
// shown. paintEvent and mousePressEvent read shown_ and not the state, so a click is judged by the
// cells last taken over. When the layout can't be made, the snapshot carries the error text
// instead.
void GridPreview::sync(const DesktopState& s, bool interactive) {
  Snapshot next;
  next.interactive = interactive;
  const auto layout = grid_layout(s);
  if (!layout) {
    next.error = layout.error();
  } else {
    next.layout = *layout;
    next.background = grid_background_colour(s.page.grid_background_text);
    const std::size_t per_page = grid_cell_count(s.page.columns_text, s.page.rows_text);
    const std::size_t cells = std::size_t{layout->columns} * layout->rows;
    next.cells.resize(cells);
    for (std::size_t i = 0; i < cells; ++i) {
      Cell& cell = next.cells[i];
      // Cells are numbered across pages, with pages counted from 0. With 3 columns by 2 rows, page
      // 1 starts at index 6; given 8 inputs, cells 6 and 7 are occupied and 8 to 11 stay empty.
      cell.index = static_cast<std::size_t>(s.input_page) * per_page + i;
      cell.occupied = cell.index < s.page.inputs.size();
      if (!cell.occupied) continue;
      const auto& path = s.page.inputs[cell.index];
      if (const ImageHandle* thumb = thumbnail_of(s, path)) {
        cell.image_id = thumb->id;
        // A picture already shown under the same id is taken over, so a pass caused by some other
        // change doesn't decode the thumbnails anew.
        const auto old = std::find_if(shown_.cells.begin(), shown_.cells.end(),
                                      [&](const Cell& c) { return c.image_id == thumb->id; });
        cell.image = old != shown_.cells.end() ? old->image : image_of(*thumb);
      }
      cell.name = file_name_text(path);
    }
    next.selected = static_cast<std::size_t>(s.selected_input);
    next.file_names = s.page.grid_filename;
    // One sample text for all occupied cells: a zero timecode, the start frame, or both with a
    // space between. It stays empty when neither is on, and paintEvent takes empty as no burn-in.
    if (s.page.burn_timecode || s.page.burn_frame_number)
      next.burn_in = fmt::format("{} {}", s.page.burn_timecode ? "00:00:00:00" : "",
                                 s.page.burn_frame_number ? s.page.start_frame_text : "");
  }
  if (next == shown_) return;
  shown_ = std::move(next);
  count_widget_write();
  update();
}

// The rectangle of the first cell, not just a point: its corner is where the centred grid begins,
// its size is that of one cell. Three columns 180 wide in a widget of 600 take 540, so x is 30.
QRectF GridPreview::grid_origin() const {
  if (!shown_.layout) return {};
  const auto g = grid_preview_geometry(*shown_.layout, width(), height());
  const double w = g.cell_width * shown_.layout->columns, h = g.cell_height * shown_.layout->rows;
  return QRectF((width() - w) / 2, (height() - h) / 2, g.cell_width, g.cell_height);
}

// Cells run left to right, then down: with 3 columns, cell 4 is row 1, column 1, both counted from
// 0. Without a layout, or with zero columns, which would divide by zero, the result is an empty
// rectangle.
QRectF GridPreview::cell_rect(std::size_t cell) const {
  if (!shown_.layout || shown_.layout->columns == 0) return {};
  const QRectF o = grid_origin();
  const std::size_t r = cell / shown_.layout->columns, c = cell % shown_.layout->columns;
  return QRectF(o.x() + c * o.width(), o.y() + r * o.height(), o.width(), o.height());
}

// Draws from back to front: background, picture or placeholder text, file name, burn-in, then the
// frame of the selected cell, so the frame stays visible over a picture that fills the cell. With
// no layout, the error text is all that is painted.
void GridPreview::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (!shown_.layout) {
    QFont font("Pretendard");
    font.setPixelSize(13);
    painter.setFont(font);
    painter.setPen(qcolour(view_palette().text));
    painter.drawText(rect(), Qt::AlignCenter, QString::fromStdString(shown_.error));
    return;
  }
  const auto g = grid_preview_geometry(*shown_.layout, width(), height());
  QFont label_font("Pretendard");
  // Qt rejects a pixel size of 0 or less, so a label size below 1 is raised to 1.
  label_font.setPixelSize(std::max(1, static_cast<int>(g.label_size)));
  QFont small("Pretendard");
  small.setPixelSize(12);
  for (std::size_t i = 0; i < shown_.cells.size(); ++i) {
    const Cell& cell = shown_.cells[i];
    const QRectF r = cell_rect(i);
    painter.fillRect(r, qcolour(shown_.background));
    if (cell.occupied && !cell.image.isNull()) {
      const QSizeF fitted = QSizeF(cell.image.size()).scaled(r.size(), Qt::KeepAspectRatio);
      painter.drawImage(
          QRectF(r.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted),
          cell.image);
    } else {
      // An ellipsis marks an input without a picture to draw; an empty cell shows the place number
      // an input would have there, counted from 1.
      painter.setFont(small);
      painter.setPen(QColor(125, 125, 125));
      painter.drawText(r, Qt::AlignCenter,
                       cell.occupied ? QStringLiteral("…") : QString::number(cell.index + 1));
    }
    if (cell.occupied && shown_.file_names) {
      painter.setFont(label_font);
      const QString name = QString::fromStdString(ellipsize(cell.name, g.label_budget));
      // The text is measured first, with the label font already set, so that the dark box behind
      // it is 2 pixels larger than the name on each side.
      const QRectF text_rect = painter.boundingRect(r.adjusted(7, 7, -7, -7), Qt::AlignLeft, name);
      painter.fillRect(text_rect.adjusted(-2, -2, 2, 2), QColor(0, 0, 0, 153));
      painter.setPen(Qt::white);
      painter.drawText(text_rect, Qt::AlignLeft, name);
    }
    if (cell.occupied && !shown_.burn_in.empty()) {
      painter.setFont(label_font);
      painter.setPen(Qt::white);
      painter.drawText(r.adjusted(5, 5, -5, -5), Qt::AlignLeft | Qt::AlignBottom,
                       QString::fromStdString(shown_.burn_in));
    }
    if (cell.occupied && cell.index == shown_.selected) {
      QPen pen(qcolour(view_theme().primary));
      pen.setWidth(2);
      painter.setPen(pen);
      painter.setBrush(Qt::NoBrush);
      // Moved in by 1 because a pen 2 wide lies half on each side of its line; the frame then
      // covers the outer 2 pixels of the cell and doesn't reach its neighbour.
      painter.drawRect(r.adjusted(1, 1, -1, -1));
    }
  }
}

// Finds the clicked cell with the same cell_rect the painting uses and sends the index of the
// input, which counts across pages, not the cell's place on this page. Clicks on empty cells or
// outside the grid send nothing. A point on a shared edge goes to the earlier cell, as the search
// stops at the first hit.
void GridPreview::mousePressEvent(QMouseEvent* event) {
  if (!shown_.interactive || !sender_) return;
  for (std::size_t i = 0; i < shown_.cells.size(); ++i)
    if (shown_.cells[i].occupied && cell_rect(i).contains(event->position())) {
      sender_(message_number(K::SelectInput, static_cast<std::int64_t>(shown_.cells[i].index)));
      return;
    }
}

// --- the page

WorkflowPage::WorkflowPage(QWidget* parent, RootView& root, std::uint8_t tab)
    : QWidget(parent), tab_(tab), root_(root) {
  // Tab 0 gets the type cards and the convert pane, any other value the grid pane. The widgets of
  // the other variant are not built, so the sync functions test tab_ before touching them. The
  // settings panel takes 6 parts of the width against 5 for the convert pane, or a fixed 350
  // pixels beside the grid.
  auto* page = column(this, 16);
  build_header(page);
  if (tab == 0) build_type_chooser(page);
  auto* body = new QHBoxLayout();
  body->setSpacing(16);
  if (tab == 0)
    build_convert_pane(body, root);
  else
    build_grid_pane(body);
  settings_ = new WorkflowSettings(this, root, tab, sender_);
  if (tab == 0) {
    body->addWidget(settings_, 6);
  } else {
    settings_->setFixedWidth(350);
    body->addWidget(settings_);
  }
  page->addLayout(body, 1);
  build_footer(page);
}

// Gives the editor pane and makes it on the first call; the grid page doesn't build one. The host
// and its layout must exist by then, which build_convert_pane sees to. Messages from the pane look
// up sender_ when they are sent, not when the pane is made.
EditorPane* WorkflowPage::editor() {
  if (editor_ || tab_ != 0) return editor_;
  editor_ = new EditorPane(editor_host_, root_, [this](Message m) {
    if (sender_) sender_(std::move(m));
  });
  editor_host_->layout()->addWidget(editor_);
  // Made under a shown host, it would else wait for the next turn of the
  // event loop to show.
  editor_->show();
  return editor_;
}

// Makes one delayed part per call, so the caller can spread the work: the editor first, then
// whatever the settings panel does in its own build_next_part, whose answer is passed on.
bool WorkflowPage::build_next_part() {
  if (!editor_ && tab_ == 0) {
    // Polishing now applies the style ahead of the first display.
    editor()->ensurePolished();
    return true;
  }
  return settings_->build_next_part();
}

void WorkflowPage::build_header(QBoxLayout* page) {
  auto* header = new QHBoxLayout();
  header->setSpacing(8);
  auto* titles = new QVBoxLayout();
  titles->setSpacing(5);
  title_ = new TextView(this, 24, true);
  title_->setObjectName("page-title");
  intro_ = new TextView(this, 12, false, TextView::Tone::Muted);
  intro_->setObjectName("page-intro");
  titles->addWidget(title_);
  titles->addWidget(intro_);
  header->addLayout(titles);
  header->addStretch(1);
  // Looks up sender_ at each press and drops the message when it is empty, so the buttons can be
  // made before a sender is set. The other build functions use the same lambda.
  const auto send = [this](Message m) {
    if (sender_) sender_(std::move(m));
  };
  open_ = new StudioButton(this, "", 12, kStandardButton, kPad5x10);
  open_->setObjectName("open-files");
  open_->on_press(send, [] { return Message(K::OpenMediaDialog); });
  add_ = new StudioButton(this, "", 12, kStandardButton, kPad5x10);
  add_->setObjectName("add-files");
  add_->on_press(send, [] { return Message(K::AddFilesDialog); });
  clear_ = new StudioButton(this, "", 12, kStandardButton, kPad5x10);
  clear_->setObjectName("clear-files");
  // Clearing is sent as a new, empty input list.
  clear_->on_press(send, [] {
    return Message(K::InputsChanged, PathList{std::vector<std::filesystem::path>{}});
  });
  for (auto* b : {open_, add_, clear_}) header->addWidget(b);
  page->addLayout(header);
}

// Seven type cards and the recommendation fill two rows of four. The width policy Ignored with
// equal stretch gives them equal widths whatever their texts.
void WorkflowPage::build_type_chooser(QBoxLayout* page) {
  const auto send = [this](Message m) {
    if (sender_) sender_(std::move(m));
  };
  auto* chooser = new QVBoxLayout();
  chooser->setSpacing(6);
  QHBoxLayout* rows[2] = {new QHBoxLayout(), new QHBoxLayout()};
  for (auto* r : rows) r->setSpacing(6);
  for (std::uint8_t i = 0; i < 7; ++i) {
    auto* button = new StudioButton(this, kStandardButton, kPad10x12);
    button->setObjectName(QStringLiteral("type-%1").arg(i));
    button->setFixedHeight(60);
    button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    auto* content = new QWidget(button);
    // Lets clicks on the labels reach the button that holds them.
    content->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    auto* c = column(content, 4);
    type_labels_[i] = new TextView(content, 13, true);
    type_subs_[i] = new TextView(content, 11, false, TextView::Tone::Muted);
    c->addWidget(type_labels_[i]);
    c->addWidget(type_subs_[i]);
    button->content()->addWidget(content);
    button->on_press(send, [i] { return message_number(K::SetSourceKind, i); });
    // A card that opens the editor leads the keyboard's next step into it.
    QObject::connect(button, &QPushButton::clicked, this, [this, button] {
      // The focus may be on the button itself or parked there by the root; either counts as the
      // keyboard being at this card. The state and the editor are read at the click, as neither
      // need exist when the card is made.
      const bool keyboard = button->hasFocus() || root_.parked_focus() == button;
      if (keyboard && state_ && editor_ && editor_->isVisible() &&
          timeline_mode(state_->page.operation, state_->convert_section))
        root_.set_tab_detour(button, editor_);
    });
    types_[i] = button;
    rows[i < 4 ? 0 : 1]->addWidget(button, 1);
  }
  recommend_ = new StudioButton(this, "", 12, kStandardButton, kPad12);
  recommend_->setObjectName("recommend-type");
  recommend_->setFixedHeight(60);
  recommend_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  // The kind is worked out at the press from the inputs held then; the fallback 0 is for a press
  // before the first sync.
  recommend_->on_press(send, [this] {
    return message_number(K::SetSourceKind,
                          state_ ? static_cast<std::int64_t>(detect_input_kind(
                                       state_->page.inputs, state_->page.first_input_content))
                                 : 0);
  });
  rows[1]->addWidget(recommend_, 1);
  chooser->addLayout(rows[0]);
  chooser->addLayout(rows[1]);
  page->addLayout(chooser);
}

void WorkflowPage::build_convert_pane(QBoxLayout* body, RootView& root) {
  auto* pane = new QWidget(this);
  pane->setObjectName("work-pane");
  // sync picks the page by number, so the order of the addWidget calls matters: 0 is the drop
  // zone, 1 the editor host.
  convert_stack_ = new QStackedLayout(pane);
  drop_zone_ = styled_frame(pane, "outlined");
  drop_zone_->setObjectName("drop-zone");
  auto* dz = column(drop_zone_, 14);
  dz->addStretch(1);
  drop_texts_[0] = new TextView(drop_zone_, 12, false, TextView::Tone::Muted);
  drop_texts_[1] = new TextView(drop_zone_, 20, true);
  drop_texts_[2] = new TextView(drop_zone_, 12, false, TextView::Tone::Muted);
  for (auto* t : drop_texts_) dz->addWidget(t, 0, Qt::AlignHCenter);
  drop_open_ = new StudioButton(drop_zone_, "", 13, kStandardButton, kPad10x18);
  drop_open_->setObjectName("drop-open");
  drop_open_->on_press(
      [this](Message m) {
        if (sender_) sender_(std::move(m));
      },
      [] { return Message(K::OpenMediaDialog); });
  dz->addWidget(drop_open_, 0, Qt::AlignHCenter);
  dz->addStretch(1);
  convert_stack_->addWidget(drop_zone_);
  editor_host_ = new SizeReporter(pane);
  editor_host_->setObjectName("editor-host");
  // Gives the host the layout that editor() later adds the pane to.
  column(editor_host_, 0);
  // A resize runs the editor's sync again, as the height of its preview box depends on the space.
  // Without inputs nothing is done, which also keeps the editor from being built before it is
  // needed.
  editor_host_->set_on_size([this](QSize size) {
    if (state_ && !state_->page.inputs.empty()) editor()->sync(*state_, size);
  });
  convert_stack_->addWidget(editor_host_);
  body->addWidget(pane, 5);
}

void WorkflowPage::build_grid_pane(QBoxLayout* body) {
  const auto send = [this](Message m) {
    if (sender_) sender_(std::move(m));
  };
  QFrame* pane = styled_frame(this, "plain");
  pane->setObjectName("work-pane");
  auto* l = column(pane, 12, 16);
  auto* toolbar = new QWidget(pane);
  toolbar->setFixedHeight(30);
  auto* t = row(toolbar, 8);
  grid_heading_ = new TextView(toolbar, 17);
  t->addWidget(grid_heading_);
  t->addStretch(1);
  auto_layout_ = new StudioButton(toolbar, "", 12, kStandardButton, kPad5x10);
  auto_layout_->on_press(send, [] { return Message(K::AutoGridLayout); });
  prev_page_ = new StudioButton(toolbar, "‹", 13, kStandardButton, kPad5x10);
  prev_page_->setObjectName("page-prev");
  prev_page_->on_press(send, [] { return message_number(K::ChangeInputPage, -1); });
  page_label_ = new TextView(toolbar, 12);
  page_label_->setObjectName("page-label");
  // Fixed, so the arrows beside it stay put as the page numbers grow.
  page_label_->setFixedWidth(65);
  next_page_ = new StudioButton(toolbar, "›", 13, kStandardButton, kPad5x10);
  next_page_->setObjectName("page-next");
  next_page_->on_press(send, [] { return message_number(K::ChangeInputPage, 1); });
  t->addWidget(auto_layout_);
  t->addWidget(prev_page_);
  t->addWidget(page_label_);
  t->addWidget(next_page_);
  l->addWidget(toolbar);
  QFrame* canvas = styled_frame(pane, "dark_panel");
  auto* cl = column(canvas, 0);
  preview_host_ = new SizeReporter(canvas);
  auto* ph = column(preview_host_, 0);
  grid_preview_ = new GridPreview(preview_host_, sender_);
  ph->addWidget(grid_preview_);
  preview_host_->set_on_size([this](QSize) {
    // The flag is the same test as enabled in sync; with a looser one, a resize during a job would
    // make the cells clickable.
    if (state_) grid_preview_->sync(*state_, !state_->job_running && !state_->page.probe_running);
  });
  cl->addWidget(preview_host_);
  l->addWidget(canvas, 1);
  auto* caption = new QHBoxLayout();
  still_caption_ = new TextView(pane, 11, false, TextView::Tone::Muted);
  grid_size_ = new TextView(pane, 11, false, TextView::Tone::Muted);
  grid_size_->setObjectName("grid-size");
  caption->addWidget(still_caption_);
  caption->addStretch(1);
  caption->addWidget(grid_size_);
  l->addLayout(caption);
  // This row and the open button below take turns, both 30 pixels high, so the pane doesn't jump
  // when a selection comes or goes.
  selection_row_ = new QWidget(pane);
  selection_row_->setFixedHeight(30);
  auto* sr = row(selection_row_, 6);
  selection_label_ = new TextView(selection_row_, 12);
  selection_label_->setObjectName("selection-label");
  selection_label_->set_fill_width(true);
  move_left_ = new StudioButton(selection_row_, "←", 13, kStandardButton, kPad5x10);
  move_left_->on_press(send, [] { return message_number(K::MoveInput, -1); });
  move_right_ = new StudioButton(selection_row_, "→", 13, kStandardButton, kPad5x10);
  move_right_->on_press(send, [] { return message_number(K::MoveInput, 1); });
  remove_ = new StudioButton(selection_row_, "", 12, kStandardButton, kPad5x10);
  remove_->on_press(send, [] { return Message(K::RemoveSelectedInput); });
  sr->addWidget(selection_label_, 1);
  sr->addWidget(move_left_);
  sr->addWidget(move_right_);
  sr->addWidget(remove_);
  l->addWidget(selection_row_);
  grid_open_ = new StudioButton(pane, "", 13, kStandardButton, kPad5x10);
  grid_open_->setObjectName("grid-open");
  grid_open_->setFixedHeight(30);
  grid_open_->on_press(send, [] { return Message(K::OpenMediaDialog); });
  l->addWidget(grid_open_, 0, Qt::AlignLeft);
  count_line_ = new TextView(pane, 11, false, TextView::Tone::Muted);
  count_line_->setObjectName("count-line");
  l->addWidget(count_line_);
  body->addWidget(pane, 1);
}

// Lays out two lines of fixed height, one for the output and the start button, one for the job
// status. Which of their parts are visible is left to sync_footer; the fixed heights keep the page
// still when the progress bar and the cancel button appear.
void WorkflowPage::build_footer(QBoxLayout* page) {
  const auto send = [this](Message m) {
    if (sender_) sender_(std::move(m));
  };
  auto* footer = new QVBoxLayout();
  footer->setSpacing(0);
  footer->addWidget(divider(this, Qt::Horizontal));
  auto* box = new QWidget(this);
  auto* l = column(box, 9, 14);
  auto* actions = new QWidget(box);
  actions->setFixedHeight(48);
  auto* a = row(actions, 10);
  auto* summary = new QVBoxLayout();
  summary->setSpacing(6);
  summary_ = new TextView(actions, 12);
  summary_->setObjectName("output-summary");
  summary_->set_fill_width(true);
  location_ = new TextView(actions, 11, false, TextView::Tone::Muted);
  location_->setObjectName("output-location");
  location_->set_fill_width(true);
  summary->addWidget(summary_);
  summary->addWidget(location_);
  a->addLayout(summary, 1);
  save_to_ = new StudioButton(actions, "", 12, kStandardButton, kPad5x10);
  save_to_->setObjectName("choose-output-dir");
  save_to_->on_press(send, [] { return Message(K::ChooseDefaultOutputDir); });
  default_dir_ = new StudioButton(actions, "", 12, kStandardButton, kPad5x10);
  default_dir_->setObjectName("clear-output-dir");
  default_dir_->on_press(send, [] { return Message(K::ClearDefaultOutputDir); });
  start_ = new StudioButton(actions, kPrimaryButton, kPad14x18);
  start_->setObjectName("start");
  start_->setFixedWidth(205);
  // The tone is Custom because sync_footer sets the colour itself, by whether a start is possible.
  start_label_ = new TextView(start_, 15, true, TextView::Tone::Custom);
  start_label_->setObjectName("start-label");
  start_arrow_ = new IconCanvas(start_, IconKind::Arrow, true);
  start_arrow_->setObjectName("start-arrow");
  start_->content()->addWidget(start_label_, 0, Qt::AlignVCenter);
  start_->content()->addStretch(1);
  start_->content()->addWidget(start_arrow_, 0, Qt::AlignVCenter);
  // Reads start_message_ at the press, so the one button sends what sync_footer chose last.
  start_->on_press(send, [this] { return Message(start_message_); });
  a->addWidget(save_to_);
  a->addWidget(default_dir_);
  a->addWidget(start_);
  l->addWidget(actions);
  auto* status = new QWidget(box);
  status->setFixedHeight(28);
  auto* s = row(status, 10);
  progress_box_ = new QWidget(status);
  progress_box_->setFixedWidth(175);
  auto* pb = column(progress_box_, 0);
  progress_ = new ProgressRowView(progress_box_);
  pb->addWidget(progress_, 0, Qt::AlignVCenter);
  cancel_ = new StudioButton(status, "", 12, kStandardButton, kPad5x10);
  cancel_->setObjectName("cancel");
  cancel_->on_press(send, [] { return Message(K::Cancel); });
  status_ = new TextView(status, 11, false, TextView::Tone::Muted);
  status_->setObjectName("status-line");
  status_->set_fill_width(true);
  open_folder_ = new StudioButton(status, "", 11, kStandardButton, kPad5x10);
  open_folder_->setObjectName("open-output-folder");
  open_folder_->on_press(send, [] { return Message(K::OpenOutputFolder); });
  s->addWidget(progress_box_);
  s->addWidget(cancel_);
  s->addWidget(status_, 1);
  s->addWidget(open_folder_);
  l->addWidget(status);
  footer->addWidget(box);
  page->addLayout(footer);
}

// Refreshes the whole page from the state. The caller must keep s alive at the same address after
// the call: the size callbacks and press handlers read it through state_ between passes.
void WorkflowPage::sync(const DesktopState& s) {
  // Set first, since switching the stack below can resize the host and run its callback, which
  // reads state_.
  state_ = &s;
  const bool enabled = !s.job_running && !s.page.probe_running;
  sync_header(s, enabled);
  if (tab_ == 0) {
    const int index = s.page.inputs.empty() ? 0 : 1;
    if (convert_stack_->currentIndex() != index) {
      convert_stack_->setCurrentIndex(index);
      count_widget_write();
    }
    if (s.page.inputs.empty()) {
      drop_texts_[0]->set_text("INPUT");
      drop_texts_[1]->set_text(ui_text(s, "여기에 파일을 드롭하세요"));
      drop_texts_[2]->set_text(ui_text(s, "영상 · 이미지 · 이미지 시퀀스"));
      drop_open_->label()->set_text(ui_text(s, "파일 선택"));
      sync_enabled(drop_open_, enabled);
    } else {
      // The first pass with inputs makes the editor here, unless it was built before.
      editor()->sync(s, editor_host_->size());
    }
  } else {
    sync_grid_pane(s, enabled);
  }
  settings_->sync(s);
  sync_footer(s, enabled);
}

void WorkflowPage::sync_header(const DesktopState& s, bool enabled) {
  title_->set_text(ui_text(s, tab_ == 0 ? "Convert" : "Grid Maker"));
  intro_->set_text(ui_text(s, tab_ == 0 ? "파일을 넣고, 원하는 형식으로 변환하세요."
                                        : "여러 샷을 한 화면에 배치합니다."));
  // With no inputs the first button offers to choose files, not to replace them, and adding,
  // clearing and recommending are off.
  const bool any = !s.page.inputs.empty();
  open_->label()->set_text(ui_text(s, any ? "파일 변경" : "파일 선택"));
  add_->label()->set_text(ui_text(s, "파일 추가"));
  clear_->label()->set_text(ui_text(s, "비우기"));
  sync_enabled(open_, enabled);
  sync_enabled(add_, enabled && any);
  sync_enabled(clear_, enabled && any);
  // The cards and the recommend button exist only on tab 0.
  if (tab_ != 0) return;
  for (std::uint8_t i = 0; i < 7; ++i) {
    type_labels_[i]->set_text(ui_text(s, kTypeLabels[i][0]));
    type_subs_[i]->set_text(ui_text(s, kTypeLabels[i][1]));
    sync_role(types_[i], i == s.page.operation ? kSelectedSegment : kStandardButton);
    sync_enabled(types_[i], enabled);
  }
  recommend_->label()->set_text(ui_text(s, "입력 기준 추천"));
  sync_enabled(recommend_, enabled && any);
}

void WorkflowPage::sync_grid_pane(const DesktopState& s, bool enabled) {
  const std::size_t n = s.page.inputs.size();
  // Taken from the same column and row texts that GridPreview::sync uses to number its cells, so
  // the label, the arrows and the preview agree.
  const std::size_t pages =
      grid_page_count(n, grid_cell_count(s.page.columns_text, s.page.rows_text));
  grid_heading_->set_text(ui_text(s, "배치 미리보기"));
  auto_layout_->label()->set_text(ui_text(s, "자동 배치"));
  sync_enabled(auto_layout_, enabled && n > 0);
  sync_enabled(prev_page_, enabled && s.input_page > 0);
  // With 2 pages, page 0 passes as 1 < 2 and page 1 fails as 2 < 2; with 0 pages the test fails
  // too.
  sync_enabled(next_page_, enabled && s.input_page + 1 < pages);
  // Without inputs there is no page to be on.
  page_label_->set_text(fmt::format("{} / {}", pages == 0 ? 0 : s.input_page + 1, pages));
  grid_preview_->sync(s, enabled);
  still_caption_->set_text(ui_text(s, "정지 프레임 미리보기"));
  // The size of a finished picture: 3 columns of 640 and 2 rows of 360 read "1920×720 px · 3×2".
  // On a layout error the line is emptied, as the preview already shows the message.
  const auto layout = grid_layout(s);
  grid_size_->set_text(
      layout ? fmt::format("{}×{} px · {}×{}",
                           static_cast<std::uint32_t>(layout->columns * layout->cell_width),
                           static_cast<std::uint32_t>(layout->rows * layout->cell_height),
                           layout->columns, layout->rows)
             : std::string());
  // False also when there are no inputs or the selection lies past the end, so the indexing below
  // stays in range.
  const bool selected = s.selected_input < n;
  sync_visible(selection_row_, selected);
  sync_visible(grid_open_, !selected);
  if (selected) {
    selection_label_->set_text(fmt::format(
        "{:02}  {}", s.selected_input + 1,
        ellipsize(file_name_text(s.page.inputs[static_cast<std::size_t>(s.selected_input)]), 40)));
    sync_enabled(move_left_, enabled && s.selected_input > 0);
    sync_enabled(move_right_, enabled && s.selected_input + 1 < n);
    remove_->label()->set_text(ui_text(s, "빼기"));
    sync_enabled(remove_, enabled);
  } else {
    grid_open_->label()->set_text(ui_text(s, "파일을 넣어 배치를 확인하세요"));
    sync_enabled(grid_open_, enabled);
  }
  // The number of pages is given as the number of results.
  count_line_->set_text(
      ui_text(s, fmt::format("{}개 파일 · {}개 결과 · 왼쪽부터 순서대로 배치", n, pages)));
}

// Works out the facts first, then derives the button, the summary and the status line from them.
// The button's label goes by priority: a running job comes before a probe, and both before the
// normal wording. start_message_ is chosen apart from the label, so it is up to date even while
// the button is off.
void WorkflowPage::sync_footer(const DesktopState& s, bool enabled) {
  // The output folder is looked at once per pass.
  const auto parent = resolve_output_parent(s);
  // Asks the file system in each pass, so a result deleted meanwhile also loses its folder button.
  const bool result = s.page.save_location && path_exists(*s.page.save_location);
  const bool scene_mode = tab_ == 0 && scene_export_start(s.page.operation, s.convert_section);
  const bool single = is_single_clip(tab_, s.page.inputs.size(), s.page.operation);
  const std::size_t scenes = scene_mode ? scene_export_count(s) : 0;
  std::string label;
  bool can_start = false;
  if (s.job_running)
    label = ui_text(s, "실행 중…");
  else if (s.page.probe_running)
    label = ui_text(s, "미디어 분석 중…");
  else if (scene_mode)
    label = ui_text(s, fmt::format("씬 내보내기 · {}개", scenes));
  else
    label = ui_text(s, tab_ == 1 ? "그리드 만들기" : "변환 시작");
  if (scene_mode) {
    start_message_ = K::ExportScenes;
    // The scene export has its own test here, while the other jobs leave theirs to can_start_job;
    // a lack of scenes, tools or an output folder keeps the button off.
    can_start = enabled && s.page.media_probe &&
                std::holds_alternative<MediaTools>(s.media_tools) && scenes > 0 && parent.ok();
  } else {
    start_message_ = single ? K::StartEncode : K::StartConversion;
    can_start = can_start_job(start_gate_facts(s, parent, result));
  }
  start_label_->set_text(label);
  sync_enabled(start_, can_start);
  start_label_->set_colour(can_start ? view_palette().on_accent : view_palette().muted);

  const SummaryFields fields = summary_fields(s);
  summary_->set_text(
      tab_ == 1
          ? fmt::format("MP4 · {} · {}", output_size_summary(fields),
                        ui_text(s, fmt::format("{}개 파일", s.page.inputs.size())))
          : fmt::format("{} · {}", output_format_summary(fields), output_size_summary(fields)));
  std::string where;
  // A custom save location counts just for a single clip outside scene mode; otherwise the output
  // folder is shown, or the note about saving beside the source when no folder was resolved.
  if (s.page.save_location && s.page.custom_save_location && !scene_mode && single)
    where = *s.page.save_location;
  else if (parent)
    where = parent->string();
  else
    where = ui_text(s, "소스 옆에 자동 저장");
  location_->set_text(ellipsize(where, 80));
  save_to_->label()->set_text(ui_text(s, "저장 위치"));
  default_dir_->label()->set_text(ui_text(s, "기본값"));
  // A running job blocks these two, but a probe doesn't, so they don't use enabled.
  sync_enabled(save_to_, !s.job_running);
  sync_enabled(default_dir_, !s.job_running && s.default_output_dir.has_value());

  sync_visible(progress_box_, s.job_running);
  sync_visible(cancel_, s.job_running);
  if (s.job_running) {
    // Taken once, so the bar and the status text speak of the same moment.
    const auto elapsed = job_elapsed(s, Clock::now());
    progress_->sync(progress_row(s.stage_fraction, elapsed));
    cancel_->label()->set_text(ui_text(s, "취소"));
    status_->set_text(
        ellipsize(job_status_label(s.job_label, s.job_cancel.is_set(), elapsed, s.language), 105));
  } else {
    status_->set_text(ellipsize(ui_text(s, s.page.status_line), 105));
  }
  // The result folder button shows only for a result that is there.
  sync_visible(open_folder_, result);
  if (result) open_folder_->label()->set_text(ui_text(s, "결과 폴더 열기"));
}

}  // namespace vlmr
