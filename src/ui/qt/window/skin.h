// The window's pictures, drawn in code: the title strip and background, the
// navigation icons, the tray's two icons and the program's icon. Nothing is
// loaded from files, so the window looks the same on every machine.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QSize>

namespace tovik::qt::skin {

// The window's colours (the design's 15329002 and 8421504 as RGB).
inline const QColor kBackground{0xEA, 0xE6, 0xE9};
inline const QColor kFrame{0x80, 0x80, 0x80};
inline const QColor kGreyText{0x80, 0x80, 0x80};
inline const QColor kLinkText{0x00, 0x00, 0xFF};
inline constexpr int kTitleHeight = 28;

// The background picture, the title strip and the body below it, painted
// straight onto the window: a picture of the whole window made for each
// paint would be 677 KB allocated, filled and freed at every status text.
void PaintBackground(QPainter& p, QSize size);
// The navigation item's icon (items 1 to 5).
QIcon NavIcon(int item);
// The tray's icons: disconnected ("Image_DCNT") or connected ("Image_CNT").
QIcon TrayIcon(bool connected);
// The program's own icon (window and desktop menu).
QIcon ProgramIcon();

}  // namespace tovik::qt::skin
