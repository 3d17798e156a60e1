/*
 * Builds the Library tab and keeps it in step with the program's state. User actions go out as
 * messages through a sender, and the result comes back through LibraryPage::sync(), which writes
 * the widgets again. That sync filters and pages the items, works out a card width and passes each
 * item on the page to a LibraryCard from a reused pool. A card places its own layers by hand and
 * keeps only the path and texts it needs. The page also remembers the last state it was given, so
 * a change of width can lay the cards out without a new call from outside.
 */
#include "desktop/library_page.h"

#include <fmt/format.h>

#include <QBoxLayout>
#include <QCheckBox>
#include <QEnterEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <algorithm>
#include <cmath>

#include "app/inputs.h"
#include "app/pages/library_cards.h"
#include "app/status.h"
#include "app/studio/view_text.h"
#include "desktop/item_menu.h"
#include "desktop/layouts.h"
#include "desktop/view_parts.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "foundation/translate.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using K = MessageKind;

constexpr int kTooltipDelayMs = 650;
// These texts are keys as well as labels: the picked key is sent with LibraryFilterChanged and
// compared with library_filter in the state, while only the translated copy is shown. Changing one
// here changes what is sent and matched.
constexpr std::string_view kFilters[] = {"All", "Video", "GIF", "Image"};

// Equal strings are settled without building two paths; only strings that differ go on to the
// comparison by components.
bool same_item(const std::string& a, const std::string& b) {
  return a == b || same_path_components(fs::path(a), fs::path(b));
}

// The last component when it is a plain name; empty for a bare root or a
// path ending in "..".
std::string item_name(const fs::path& path) {
  // filename() is empty after a trailing separator, so "/clips/" gives no name, just as "/" does,
  // while "/clips/a.mp4" gives "a.mp4".
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return "";
  return utf8_lossy(name.native());
}

// Each search starts after the text just inserted, so a replacement that itself contains `from` is
// not replaced again. `from` must not be empty: an empty text is found at every position, and the
// loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from == to) return text;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// The callback is optional; with none set the box behaves as a plain widget.
void HoverBox::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  if (on_hover) on_hover(true);
}

void HoverBox::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  if (on_hover) on_hover(false);
}

// --- card

LibraryCard::LibraryCard(QWidget* parent, const Sender& sender) : QWidget(parent), sender_(sender) {
  // The layers are siblings stacked in the order they are made: picture tile, fade, name, kind,
  // badge, menu, outline. No layout manages them; place() sets their rectangles. The sender is
  // kept as a reference, so it must outlive the card.
  setObjectName("library-card");
  setFocusPolicy(Qt::TabFocus);
  tile_ = styled_frame(this, "card_media");
  // Mouse events pass through the tile and its children as if they were not there, so the card's
  // own press and double-click handlers get them. The fade, badge and outline do the same. The
  // title box does not, because it has to notice the pointer.
  tile_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  picture_ = new PictureView(tile_);
  placeholder_ = new QWidget(tile_);
  placeholder_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  auto* p = column(placeholder_, 6);
  p->addStretch(1);
  glyph_ = new TextView(placeholder_, 30);
  glyph_->setObjectName("card-glyph");
  glyph_->set_colour(Rgba{130, 130, 130});
  status_ = new TextView(placeholder_, 12);
  status_->setObjectName("card-status");
  status_->set_colour(Rgba{150, 150, 150});
  p->addWidget(glyph_, 0, Qt::AlignHCenter);
  p->addWidget(status_, 0, Qt::AlignHCenter);
  p->addStretch(1);
  scrim_ = styled_frame(this, "card_fade");
  scrim_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  title_box_ = new HoverBox(this);
  title_box_->setObjectName("card-title-box");
  title_ = new TextView(title_box_, 12);
  title_->setObjectName("card-title");
  title_->set_colour(Rgba{238, 238, 238});
  // The card's own tooltip shows the whole name.
  title_->set_elide(true, false);
  kind_ = new TextView(this, 9);
  kind_->setObjectName("card-kind");
  kind_->set_colour(Rgba{175, 175, 175});
  badge_ = styled_frame(this, "card_badge");
  badge_->setObjectName("card-badge");
  badge_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  // The badge has a layout of its own so that its size hint follows the text; place() uses that
  // hint as the badge's size.
  auto* b = row(badge_, 0);
  b->setContentsMargins(5, 3, 5, 3);
  badge_text_ = new TextView(badge_, 10);
  badge_text_->set_colour(Rgba{235, 235, 235});
  b->addWidget(badge_text_);
  menu_ = new LibraryMenu(this, sender);
  // The card and its button are dark in every theme, as their texts are
  // light.
  set_focus_ring(this, Rgba{238, 238, 238}, 12);
  set_focus_ring(menu_->button(), Rgba{238, 238, 238}, 4);
  frame_ = styled_frame(this, "card_outline");
  frame_->setAttribute(Qt::WA_TransparentForMouseEvents, true);

  tooltip_timer_.setSingleShot(true);
  tooltip_timer_.setInterval(kTooltipDelayMs);
  QObject::connect(&tooltip_timer_, &QTimer::timeout, this, [this] { show_tooltip(); });
  // Entering starts the delay, leaving early cancels it, and leaving later hides the tooltip. The
  // frame may not exist yet, since show_tooltip() makes it on first use.
  title_box_->on_hover = [this](bool entered) {
    if (entered) {
      tooltip_timer_.start();
    } else {
      tooltip_timer_.stop();
      if (tooltip_) tooltip_->hide();
    }
  };
}

LibraryCard::~LibraryCard() {
  // The tooltip is a child of the window, so it would stay behind when the card is deleted. The
  // QPointer is null if the window has already deleted it.
  if (tooltip_) tooltip_->deleteLater();
}

void LibraryCard::retire() {
  // Passes the entries the menu already has, so only its open state changes. The tooltip and its
  // timer are stopped as well, because hiding the card does not hide a frame that belongs to the
  // window.
  menu_->sync(path_, menu_->entries(), false);
  tooltip_timer_.stop();
  if (tooltip_) tooltip_->hide();
}

void LibraryCard::send(Message message) {
  if (sender_) sender_(std::move(message));
}

void LibraryCard::show_tooltip() {
  // Laid over the window, so the scroll area does not clip it.
  if (!tooltip_) {
    // Made at the first showing and then kept. If the window deletes the frame, the QPointer turns
    // null and the frame and both its texts are made again together.
    tooltip_ = styled_frame(window(), "panel");
    tooltip_->setObjectName("card-tooltip");
    // The tooltip may cover other cards, which still get the clicks and hover beneath it.
    tooltip_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    auto* l = column(tooltip_, 0, 8);
    tooltip_name_ = new TextView(tooltip_, 12);
    tooltip_details_ = new TextView(tooltip_, 12);
    l->addWidget(tooltip_name_);
    l->addWidget(tooltip_details_);
  }
  tooltip_name_->set_text(tooltip_text_[0]);
  tooltip_details_->set_text(tooltip_text_[1]);
  // The size must be settled before the position, since the clamp below needs the tooltip's width.
  tooltip_->adjustSize();
  QWidget* top = tooltip_->parentWidget();
  QPoint at = title_box_->mapTo(top, QPoint(0, title_box_->height()));
  // Keeps the tooltip inside the window: at 1000 px wide, a 300 px tooltip starts at x = 700 at
  // most. The inner max keeps the upper bound at 0 when the tooltip is wider than the window,
  // because std::clamp needs bounds in order.
  at.setX(std::clamp(at.x(), 0, std::max(0, top->width() - tooltip_->width())));
  tooltip_->move(at);
  tooltip_->show();
  tooltip_->raise();
}

// Writes the whole card from the state, so one card can show a different item at the next sync.
// path_ is set first because the lookups below and the messages sent later all use it.
void LibraryCard::sync(const DesktopState& s, const LibraryItem& item, int width) {
  path_ = item.path.native();
  const auto entry_it = s.library_thumbnails.find(path_);
  const ThumbnailEntry* entry =
      entry_it != s.library_thumbnails.end() ? &entry_it->second : nullptr;
  // With no thumbnail entry the item counts as present, so it can be opened and its menu toggled
  // until an entry says the file is gone.
  exists_ = !entry || entry->exists;
  const bool audio = is_audio_kind(item.kind);
  // Keeps the 16:10 shape in whole pixels: a width of 240 gives 150, and 245 gives 153 from
  // 153.125.
  const int height = static_cast<int>(std::lround(width * 10.0 / 16.0));
  if (size() != QSize(width, height)) {
    setFixedSize(width, height);
    count_widget_write();
  }

  // The picture: the hover preview's frame, the thumbnail, or the glyph.
  const HoverPreview& hover = s.hover_preview;
  std::optional<ImageHandle> picture;
  // The state holds one hover preview for the whole page, so its path is checked before the frame
  // is used; other cards fall back to their thumbnail.
  if (hover.frame && hover.path && same_item(*hover.path, path_)) {
    picture = hover.frame;
  } else if (entry && entry->image) {
    picture = entry->image;
  }
  picture_->sync(picture);
  sync_visible(picture_, picture.has_value());
  sync_visible(placeholder_, !picture);
  if (!picture) {
    // Whether there is an entry is passed beside exists_, because exists_ is also true when there
    // is none. The texts are written only while the placeholder shows; a hidden one may hold old
    // texts.
    const CardPlaceholder face = card_placeholder(CardItem{item.kind, entry != nullptr, exists_});
    glyph_->set_text(face.glyph);
    status_->set_text(translate(s.language, face.status));
  }

  const std::string name = item_name(item.path);
  title_->set_text(ellipsize(name, 80));
  kind_->set_text(card_kind_label(item.kind, s.language));
  // Each 초 in the caption, Korean for seconds, is exchanged for the word of the chosen language.
  // Where the two are equal, replace_all() returns the caption as it is.
  const std::string details =
      entry ? replace_all(entry->caption, "초", translate(s.language, "초")) : std::string();
  tooltip_text_[0] = name;
  tooltip_text_[1] = details;
  // A tooltip already in view is filled and sized again, as its texts may have changed under a
  // resting pointer.
  if (tooltip_ && tooltip_->isVisible()) show_tooltip();

  // Without a probe result duration_badge() is given no duration. The badge is shown only when a
  // text comes back.
  const auto badge =
      duration_badge(entry && entry->probe ? std::optional(entry->probe->duration) : std::nullopt);
  sync_visible(badge_, badge.has_value());
  if (badge) badge_text_->set_text(*badge);

  // The state names one open menu, so cards with other paths sync theirs closed. An open menu also
  // keeps the outline highlighted after the pointer has left the card.
  const bool menu_open = s.open_item_menu && same_item(*s.open_item_menu, path_);
  const bool highlighted = menu_open || (s.hovered_item && same_item(*s.hovered_item, path_));
  sync_role(frame_, highlighted ? "card_outline_highlighted" : "card_outline");
  std::vector<MenuEntry> entries;
  for (std::string_view action : item_menu_actions(
           MenuFacts{exists_, audio, s.show_history, s.job_running, s.page.probe_running}))
    entries.push_back(MenuEntry{std::string(action), translate(s.language, action)});
  // Comes after the kind and badge texts are written, since place() measures both.
  place(width, height);
  menu_->sync(path_, std::move(entries), menu_open);
}

// Sets each rectangle only when it differs, so a sync that changes nothing moves nothing. For a
// card of 240 × 150 with a kind label 30 px wide, the bottom row starts at y = 121, the label at x
// = 198, and the name runs from 12 to 188, leaving a gap of 10.
void LibraryCard::place(int width, int height) {
  const QRect all(0, 0, width, height);
  for (QWidget* layer :
       {static_cast<QWidget*>(tile_), static_cast<QWidget*>(scrim_), static_cast<QWidget*>(frame_)})
    if (layer->geometry() != all) layer->setGeometry(all);
  if (picture_->geometry() != all) picture_->setGeometry(all);
  if (placeholder_->geometry() != all) placeholder_->setGeometry(all);
  // Bottom row: the name fills what the kind label leaves, 12 px inside.
  const int kind_width = kind_->sizeHint().width();
  const int row_top = height - 12 - 17;
  // Centres the label in the 17 px row: a line height of 11 puts it 3 px below the row's top.
  const QRect kind_rect(width - 12 - kind_width, row_top + (17 - kind_->line_height()) / 2,
                        kind_width, kind_->line_height());
  if (kind_->geometry() != kind_rect) kind_->setGeometry(kind_rect);
  // The name keeps at least 1 px, so a long kind label on a narrow card cannot make its width zero
  // or negative.
  const QRect title_rect(12, row_top, std::max(1, width - 24 - 10 - kind_width), 17);
  if (title_box_->geometry() != title_rect) {
    title_box_->setGeometry(title_rect);
    title_->setGeometry(0, 0, title_rect.width(), 17);
  }
  // Top row: the badge left, the menu button right, 8 px inside.
  const QRect badge_rect(QPoint(8, 8), badge_->sizeHint());
  if (badge_->geometry() != badge_rect) badge_->setGeometry(badge_rect);
  const QRect menu_rect(width - 8 - 30, 8, 30, 28);
  if (menu_->geometry() != menu_rect) menu_->setGeometry(menu_rect);
  // The outline lies over the menu button too, but the button stays clickable because the outline
  // lets mouse events through.
  frame_->raise();
}

void LibraryCard::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  // Entering and leaving both send the path, so the receiver can tell which card is meant when the
  // pointer goes straight from one to the next.
  send(Message(K::LibraryItemHovered, TextFlag{path_, true}));
}

void LibraryCard::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  send(Message(K::LibraryItemHovered, TextFlag{path_, false}));
}

void LibraryCard::mousePressEvent(QMouseEvent* event) {
  if (exists_ && event->button() == Qt::RightButton) {
    send(message_text(K::ToggleItemMenu, path_));
    return;
  }
  // The base class ignores the press, so Qt offers it to the parent widget.
  QWidget::mousePressEvent(event);
}

void LibraryCard::activate() {
  if (exists_) send(message_text(K::OpenFile, path_));
}

void LibraryCard::mouseDoubleClickEvent(QMouseEvent* event) {
  if (exists_ && event->button() == Qt::LeftButton) {
    send(message_text(K::OpenFile, path_));
    return;
  }
  // Qt's default handler calls mousePressEvent(), so the second of two quick right clicks still
  // toggles the menu.
  QWidget::mouseDoubleClickEvent(event);
}

// --- page

LibraryPage::LibraryPage(QWidget* parent, RootView& root) : PageView(parent) {
  // Reads the page's sender at the time of sending, not now, so the widgets can be wired before
  // one is set. Buttons are made without text because sync() writes it in the chosen language.
  const auto send = [this](Message m) { this->send(std::move(m)); };
  auto* page = column(this, 14);

  auto* header = new QHBoxLayout();
  header->setSpacing(8);
  title_ = new TextView(this, 22, true);
  title_->setObjectName("library-title");
  header->addWidget(title_, 0, Qt::AlignVCenter);
  notice_ = new TextView(this, 12, false, TextView::Tone::Muted);
  notice_->setObjectName("library-status");
  notice_->set_fill_width(true);
  notice_->set_elide(true);
  header->addWidget(notice_, 1, Qt::AlignVCenter);
  clear_ = new StudioButton(this, "", 12, kStandardButton, kPad5x10);
  clear_->setObjectName("library-clear");
  clear_->on_press(send, [] { return Message(K::ClearLibraryHistory); });
  undo_ = new StudioButton(this, "", 12, kStandardButton, kPad5x10);
  undo_->setObjectName("library-undo");
  undo_->on_press(send, [] { return Message(K::RestoreLibraryHistory); });
  header->addWidget(clear_, 0, Qt::AlignVCenter);
  header->addWidget(undo_, 0, Qt::AlignVCenter);
  page->addLayout(header);

  auto* controls = new QVBoxLayout();
  controls->setSpacing(10);
  auto* search_row = new QHBoxLayout();
  search_row->setSpacing(12);
  search_ = new QLineEdit(this);
  search_->setObjectName("library-search");
  QFont search_font("Pretendard");
  search_font.setPixelSize(13);
  search_->setFont(search_font);
  search_->setTextMargins(9, 9, 9, 9);
  // textEdited comes only from the user's typing, not from setText(), so the text written by
  // sync() is not sent back as a search.
  QObject::connect(search_, &QLineEdit::textEdited, this, [this](const QString& text) {
    this->send(message_text(K::LibrarySearchChanged, text.toStdString()));
  });
  filter_ = new PickList(this, 13);
  filter_->setObjectName("library-filter");
  filter_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // As wide as the entries of the language shown, whenever the page was made.
  filter_->fit_contents();
  filter_->on_pick(
      send, [](const std::string& key) { return message_text(K::LibraryFilterChanged, key); });
  search_row->addWidget(search_, 1, Qt::AlignVCenter);
  search_row->addWidget(filter_, 0, Qt::AlignVCenter);
  controls->addLayout(search_row);
  auto* switches = new QHBoxLayout();
  switches->setSpacing(20);
  missing_ = studio_checkbox(this, 12, send, K::ShowMissingItems);
  missing_->setObjectName("library-show-missing");
  history_ = studio_checkbox(this, 12, send, K::ShowHistory);
  history_->setObjectName("library-show-history");
  switches->addWidget(missing_, 0, Qt::AlignVCenter);
  switches->addWidget(history_, 0, Qt::AlignVCenter);
  switches->addStretch(1);
  controls->addLayout(switches);
  page->addLayout(controls);

  results_ = new QScrollArea(this);
  results_->setWidgetResizable(true);
  results_->setFrameShape(QFrame::NoFrame);
  results_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  results_->setFocusPolicy(Qt::NoFocus);
  results_->verticalScrollBar()->setFixedWidth(10);
  root.register_widget("library-results", results_, false);
  auto* content = new QWidget(results_);
  auto* list = column(content, 6);
  error_text_ = new TextView(content, 13);
  error_text_->setObjectName("library-error");
  list->addWidget(error_text_);
  cards_host_ = new QWidget(content);
  cards_host_->setObjectName("library-cards");
  // The flow knows no column count and breaks a line by what fits. Its rows match columns_ only as
  // long as the width from library_grid() leaves room for this 6 px gap.
  flow_ = new FlowLayout(cards_host_, 6, 6);
  list->addWidget(cards_host_);
  empty_text_ = new TextView(content, 14, false, TextView::Tone::Muted);
  empty_text_->setObjectName("library-empty");
  list->addWidget(empty_text_);
  list->addStretch(1);
  results_->setWidget(content);
  page->addWidget(results_, 1);

  auto* pager = new QHBoxLayout();
  pager->setSpacing(12);
  previous_ = new StudioButton(this, "", 12, kStandardButton, kPad5x10);
  previous_->setObjectName("library-previous");
  // The message carries a step, not a page number. sync() disables the buttons at either end of
  // the list.
  previous_->on_press(send, [] { return message_number(K::ChangeLibraryPage, -1); });
  page_label_ = new TextView(this, 12);
  page_label_->setObjectName("library-page-label");
  next_ = new StudioButton(this, "", 12, kStandardButton, kPad5x10);
  next_->setObjectName("library-next");
  next_->on_press(send, [] { return message_number(K::ChangeLibraryPage, 1); });
  pager->addWidget(previous_, 0, Qt::AlignVCenter);
  pager->addWidget(page_label_, 0, Qt::AlignVCenter);
  pager->addWidget(next_, 0, Qt::AlignVCenter);
  pager->addStretch(1);
  page->addLayout(pager);
}

void LibraryPage::send(Message message) {
  if (sender_) sender_(std::move(message));
}

void LibraryPage::set_available_width(int width) {
  // From here on this width decides, and resize and show events no longer lay the cards out again.
  width_override_ = width;
  if (state_) sync(*state_);
}

void LibraryPage::resizeEvent(QResizeEvent* event) {
  PageView::resizeEvent(event);
  // Card widths depend on the page's width, so a resize needs a full sync. state_ is null before
  // the first one, and a hidden page leaves the work to showEvent().
  if (state_ && !width_override_ && isVisible()) sync(*state_);
}

void LibraryPage::showEvent(QShowEvent* event) {
  PageView::showEvent(event);
  // The width may have changed while another tab was shown.
  if (state_ && !width_override_) sync(*state_);
}

void LibraryPage::sync(const DesktopState& s) {
  // Only the address is kept, so the state object must stay alive and in place for as long as the
  // page can be resized or shown.
  state_ = &s;
  const std::uint8_t lang = s.language;
  title_->set_text(translate(lang, "Library"));
  clear_->label()->set_text(translate(lang, "라이브러리 비우기"));
  undo_->label()->set_text(translate(lang, "되돌리기"));
  const std::string_view notice = page_notice(s, kTabLibrary);
  notice_->set_text(notice.empty() ? "" : translate_message(lang, notice));
  const StateStore* store = loaded_store(s);
  // Clearing is not offered while the history is shown. Undo needs a loaded store with a
  // library_undo value; the pointer is tested first because it may be null.
  sync_enabled(clear_, !s.show_history);
  sync_enabled(undo_, store && store->state.library_undo.has_value());

  // Written only when it differs, because setText() moves the cursor to the end and would disturb
  // someone typing in the middle of the text.
  if (search_->text().toStdString() != s.library_search) {
    const QSignalBlocker blocker(search_);
    search_->setText(QString::fromStdString(s.library_search));
    count_widget_write();
  }
  const std::string placeholder = translate(lang, "결과 검색");
  if (search_->placeholderText().toStdString() != placeholder) {
    search_->setPlaceholderText(QString::fromStdString(placeholder));
    count_widget_write();
  }
  std::vector<std::pair<std::string, std::string>> options;
  std::optional<std::size_t> selected;
  for (std::size_t i = 0; i < std::size(kFilters); ++i) {
    options.emplace_back(std::string(kFilters[i]), translate(lang, kFilters[i]));
    // If the state's filter matches none of the keys, nothing is selected.
    if (kFilters[i] == s.library_filter) selected = i;
  }
  filter_->sync_options(options, selected);
  sync_checkbox(missing_, lang, "찾을 수 없는 항목 표시", s.show_missing);
  sync_checkbox(history_, lang, "작업 기록", s.show_history);

  // The list, built once per sync: filter, folder index, missing items.
  std::vector<const LibraryItem*> items;
  // A string in the store is an error text. With neither a loaded store nor a string, the error
  // line is left blank.
  const std::string* error = std::get_if<std::string>(&s.store);
  if (!store) {
    error_text_->set_text(error ? *error : std::string());
  } else {
    // Missing items are taken out before the count, so the page label and the pager deal only with
    // items that can be shown.
    items = library_page_items(s);
    hide_missing_library_items(items, s);
  }
  sync_visible(error_text_, !store);
  const std::size_t count = items.size();
  // Both ends are held to the count, so a page past the end is empty instead of out of range. With
  // 24 per page and 50 items, page index 2 shows items 48 and 49, and index 3 starts and ends at
  // 50.
  const std::size_t begin = static_cast<std::size_t>(
      std::min<std::uint64_t>(s.library_page * kLibraryItemsPerPage, count));
  const std::size_t end = std::min(count, begin + kLibraryItemsPerPage);
  const std::vector<const LibraryItem*> shown(items.begin() + static_cast<std::ptrdiff_t>(begin),
                                              items.begin() + static_cast<std::ptrdiff_t>(end));

  const int width = width_override_.value_or(this->width());
  const LibraryGrid grid = library_grid(static_cast<float>(width));
  columns_ = grid.columns;
  // Rounded down so that a row still fits: 737 px shared by three cards is 245.67 each, and
  // rounding up would take 738 and push the last card to a new line.
  sync_cards(s, shown, static_cast<int>(std::floor(grid.card_width)));
  sync_visible(cards_host_, store != nullptr);
  sync_visible(empty_text_, store && count == 0);
  empty_text_->set_text(translate(lang, "완료한 작업이 여기에 저장됩니다."));

  previous_->label()->set_text(translate(lang, "이전"));
  next_->label()->set_text(translate(lang, "다음"));
  sync_enabled(previous_, s.library_page > 0);
  // With 50 items, index 1 still has a next page, as 48 < 50, but index 2 does not; exactly 48
  // items end at index 1.
  sync_enabled(next_, (s.library_page + 1) * kLibraryItemsPerPage < count);
  // The numbers go into the Korean text first, and translate() gets the finished line. The count
  // covers all pages, and the page number starts at 1.
  page_label_->set_text(translate(lang, fmt::format("{}개 · {}페이지", count, s.library_page + 1)));
}

// The pool only grows, to the fullest page so far, so cards_ can hold more cards than card_count()
// reports.
void LibraryPage::sync_cards(const DesktopState& s, const std::vector<const LibraryItem*>& shown,
                             int card_width) {
  // The cards are kept by their place on the page, as the widget tree keeps
  // widget state: a new page or search rewrites them instead of building
  // 24 new ones.
  while (cards_.size() < shown.size()) {
    auto* card = new LibraryCard(cards_host_, sender_);
    flow_->addWidget(card);
    cards_.push_back(card);
    count_widget_write();
  }
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    LibraryCard* card = cards_[i];
    if (i < shown.size()) {
      // Written before it is shown, so a card coming back into use does not appear with its former
      // item.
      card->sync(s, *shown[i], card_width);
      sync_visible(card, true);
    } else if (!card->isHidden()) {
      // Runs once, when the card goes out of use; a card already hidden is passed over. Its menu
      // and tooltip are closed before it is hidden.
      card->retire();
      sync_visible(card, false);
    }
  }
  shown_ = shown.size();
}

}  // namespace vlmr
