#include "ui/qt/window/skin.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

namespace tovik::qt::skin {

namespace {

// A small rising line chart in a rounded square: the program's mark.
void PaintChartMark(QPainter& p, const QRectF& box, const QColor& face, const QColor& line) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(face);
  p.drawRoundedRect(box, box.width() * 0.18, box.width() * 0.18);
  const double w = box.width();
  const double h = box.height();
  const QPolygonF chart{{box.left() + w * 0.15, box.top() + h * 0.72},
                        {box.left() + w * 0.38, box.top() + h * 0.48},
                        {box.left() + w * 0.58, box.top() + h * 0.62},
                        {box.left() + w * 0.85, box.top() + h * 0.25}};
  p.setPen(QPen(line, std::max(1.5, w * 0.1), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(chart);
}

QPixmap Square(int side) {
  QPixmap pixmap(side, side);
  pixmap.fill(Qt::transparent);
  return pixmap;
}

void PaintNavPicture(QPainter& p, int item, const QRectF& r) {
  p.setRenderHint(QPainter::Antialiasing);
  const QColor ink(0x2A, 0x5C, 0xAA);
  p.setPen(QPen(ink, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  const double x = r.left();
  const double y = r.top();
  const double s = r.width();
  switch (item) {
    case 1: {  // connection: a plug between two lines
      p.drawLine(QPointF(x + s * 0.1, y + s * 0.5), QPointF(x + s * 0.35, y + s * 0.5));
      p.drawLine(QPointF(x + s * 0.65, y + s * 0.5), QPointF(x + s * 0.9, y + s * 0.5));
      p.drawRoundedRect(QRectF(x + s * 0.35, y + s * 0.3, s * 0.3, s * 0.4), 3, 3);
      break;
    }
    case 2: {  // supplement: a bar chart with a plus
      for (int i = 0; i < 3; ++i) {
        const double bar = s * (0.3 + 0.18 * i);
        p.fillRect(QRectF(x + s * (0.1 + 0.2 * i), y + s * 0.9 - bar, s * 0.14, bar), ink);
      }
      p.drawLine(QPointF(x + s * 0.78, y + s * 0.1), QPointF(x + s * 0.78, y + s * 0.4));
      p.drawLine(QPointF(x + s * 0.63, y + s * 0.25), QPointF(x + s * 0.93, y + s * 0.25));
      break;
    }
    case 3: {  // info editor: a pencil over a sheet
      p.drawRect(QRectF(x + s * 0.15, y + s * 0.12, s * 0.5, s * 0.72));
      p.drawLine(QPointF(x + s * 0.5, y + s * 0.8), QPointF(x + s * 0.88, y + s * 0.3));
      break;
    }
    case 4: {  // notices: a speech bubble
      QPainterPath bubble;
      bubble.addRoundedRect(QRectF(x + s * 0.08, y + s * 0.12, s * 0.84, s * 0.56), 5, 5);
      p.drawPath(bubble);
      p.drawLine(QPointF(x + s * 0.3, y + s * 0.68), QPointF(x + s * 0.22, y + s * 0.9));
      p.drawLine(QPointF(x + s * 0.22, y + s * 0.9), QPointF(x + s * 0.48, y + s * 0.68));
      break;
    }
    case 5: {  // update: an arrow down onto a tray
      p.drawLine(QPointF(x + s * 0.5, y + s * 0.1), QPointF(x + s * 0.5, y + s * 0.62));
      p.drawLine(QPointF(x + s * 0.3, y + s * 0.42), QPointF(x + s * 0.5, y + s * 0.62));
      p.drawLine(QPointF(x + s * 0.7, y + s * 0.42), QPointF(x + s * 0.5, y + s * 0.62));
      p.drawLine(QPointF(x + s * 0.12, y + s * 0.88), QPointF(x + s * 0.88, y + s * 0.88));
      break;
    }
    default: break;
  }
}

}  // namespace

void PaintBackground(QPainter& p, QSize size) {
  p.save();
  p.fillRect(QRect(QPoint(0, 0), size), kBackground);
  QLinearGradient strip(0, 0, 0, kTitleHeight);
  strip.setColorAt(0, QColor(0x3B, 0x74, 0xC4));
  strip.setColorAt(1, QColor(0x1E, 0x4A, 0x8E));
  p.fillRect(QRect(0, 0, size.width(), kTitleHeight), strip);
  // The blank spot at the strip's right end hides the window: a small bar.
  p.setPen(QPen(Qt::white, 2));
  p.drawLine(465, 17, 473, 17);
  PaintChartMark(p, QRectF(14, 5, 18, 18), QColor(0xFF, 0xFF, 0xFF, 0xE0),
                 QColor(0xD0, 0x20, 0x20));
  p.restore();
}

QIcon NavIcon(int item) {
  QPixmap pixmap = Square(32);
  QPainter p(&pixmap);
  PaintNavPicture(p, item, QRectF(2, 2, 28, 28));
  return QIcon(pixmap);
}

QIcon TrayIcon(bool connected) {
  QIcon icon;
  for (const int side : {16, 22, 32, 48}) {
    QPixmap pixmap = Square(side);
    QPainter p(&pixmap);
    if (connected) {
      PaintChartMark(p, QRectF(0, 0, side, side), QColor(0x1E, 0x4A, 0x8E),
                     QColor(0xFF, 0x50, 0x40));
    } else {
      PaintChartMark(p, QRectF(0, 0, side, side), QColor(0x90, 0x90, 0x90),
                     QColor(0xE0, 0xE0, 0xE0));
    }
    icon.addPixmap(pixmap);
  }
  return icon;
}

QIcon ProgramIcon() { return TrayIcon(true); }

}  // namespace tovik::qt::skin
