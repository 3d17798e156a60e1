/*
 * Checks the shared view parts: text height and wrapping, the flow layout's row breaks, and keyed
 * rows that reuse widgets, with widget_writes() read before and after a repeated call to show that
 * it changed nothing.
 */
#include "desktop/view_kit.h"

#include <gtest/gtest.h>

#include <QVBoxLayout>

#include "desktop/layouts.h"

namespace vlmr {
namespace {

TEST(ViewKit, TextViewLineHeightAndWrapping) {
  TextView line(nullptr, 13);
  line.set_text("one line that never wraps");
  EXPECT_EQ(line.line_height(), 17);  // ceil(13 × 1.3)
  EXPECT_EQ(line.sizeHint().height(), 17);
  const auto writes = widget_writes();
  // Setting the same text again returns false and leaves the write counter alone.
  EXPECT_FALSE(line.set_text("one line that never wraps"));
  EXPECT_EQ(widget_writes(), writes);

  TextView wrapped(nullptr, 10, false, TextView::Tone::Text, TextView::Wrap::Word);
  wrapped.set_text("several words that have to wrap onto more than one line here");
  EXPECT_TRUE(wrapped.hasHeightForWidth());
  // 10 × 1.3 is 13, one line; at 80 px the text needs at least three lines, so 39 or more.
  EXPECT_EQ(wrapped.heightForWidth(4000), 13);
  EXPECT_GE(wrapped.heightForWidth(80), 3 * 13);
}

TEST(ViewKit, FlowLayoutWrapsAtTheRightEdge) {
  QWidget host;
  auto* flow = new FlowLayout(&host, 10, 6);
  std::vector<QWidget*> boxes;
  for (int i = 0; i < 3; ++i) {
    auto* box = new QWidget(&host);
    box->setFixedSize(100, 20);
    flow->addWidget(box);
    boxes.push_back(box);
  }
  EXPECT_EQ(flow->heightForWidth(400), 20);
  // Two boxes and a gap take 210 px; a third would reach 320, so it drops to a second row at y =
  // 20 + 6, giving a height of 46.
  EXPECT_EQ(flow->heightForWidth(250), 46);
  flow->setGeometry(QRect(0, 0, 250, 46));
  EXPECT_EQ(boxes[1]->geometry(), QRect(110, 0, 100, 20));
  EXPECT_EQ(boxes[2]->geometry(), QRect(0, 26, 100, 20));
}

TEST(ViewKit, KeyedRowsKeepTheirWidgets) {
  QWidget host;
  auto* layout = new QVBoxLayout(&host);
  KeyedRows<TextView> rows(layout, &host);
  int made = 0;
  const auto make = [&made](QWidget* owner) {
    ++made;
    return new TextView(owner, 12);
  };
  const auto update = [](TextView& row, const std::string& item, std::size_t) {
    row.set_text(item);
  };
  const auto key = [](const std::string& item) { return item; };
  std::vector<std::string> items{"a", "b", "c"};
  rows.sync(std::span<const std::string>(items), key, make, update);
  TextView* b = rows.at(1);
  items = {"c", "b", "d", "d"};
  rows.sync(std::span<const std::string>(items), key, make, update);
  // Three rows for a, b and c, then two more for the repeated d; c and b are reused.
  EXPECT_EQ(made, 5);  // "d" twice is two rows
  // Keeping the same pointer shows the row for b was neither rebuilt nor swapped, while c moved
  // from last to first.
  EXPECT_EQ(rows.at(1), b);
  EXPECT_EQ(layout->indexOf(rows.at(0)), 0);
  EXPECT_EQ(rows.at(0)->text(), "c");
  EXPECT_EQ(rows.at(3)->text(), "d");
  const auto writes = widget_writes();
  rows.sync(std::span<const std::string>(items), key, make, update);
  EXPECT_EQ(widget_writes(), writes);
}

}  // namespace
}  // namespace vlmr
