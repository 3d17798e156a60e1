#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

class QLabel;
class QFrame;
class QWidget;

namespace vlmr {

struct DesktopState;

// A source text in the state's interface language.
std::string ui_text(const DesktopState& state, std::string_view korean);

// Whether the file system reports metadata for the path (one stat).
bool path_exists(const std::filesystem::path& path);

// A text in the interface language, in Pretendard at normal weight, size
// 13 and line height 1.3.
QLabel* localized_text(std::uint8_t language, std::string_view korean, QWidget* parent = nullptr);

// `content` inside a panel with 16 pixels of padding on every side; the
// panel follows the content's size.
QFrame* padded_section(QWidget* content, QWidget* parent = nullptr);

}  // namespace vlmr
