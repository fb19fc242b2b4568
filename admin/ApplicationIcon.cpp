// Draws TessalyAdmin's icon, so it needs no image files beside the program.
#include "admin/ApplicationIcon.h"

#include <QPainter>
#include <QPixmap>

namespace {

// One image of `size` pixels: the drawing is laid out on a 16-unit grid and scaled.
QPixmap IconImage(int size) {
  QPixmap image(size, size);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.scale(size / 16.0, size / 16.0);
  painter.setPen(Qt::NoPen);

  // The configuration sheet, with a folded corner and lines of text.
  painter.setBrush(Qt::black);
  painter.drawRect(1, 0, 10, 15);
  painter.setBrush(Qt::white);
  painter.drawRect(2, 1, 8, 13);
  painter.setBrush(Qt::gray);
  painter.drawRect(8, 1, 2, 2);
  painter.setBrush(Qt::darkBlue);
  for (int line = 4; line <= 12; line += 2) painter.drawRect(3, line, 5, 1);

  // The PLC it configures: a dark case with a green and a red lamp.
  painter.setBrush(Qt::black);
  painter.drawRect(9, 7, 7, 9);
  painter.setBrush(Qt::darkGray);
  painter.drawRect(10, 8, 5, 7);
  painter.setBrush(Qt::green);
  painter.drawRect(11, 9, 1, 1);
  painter.setBrush(Qt::red);
  painter.drawRect(13, 9, 1, 1);
  painter.setBrush(Qt::lightGray);
  painter.drawRect(11, 11, 3, 3);
  return image;
}

}  // namespace

QIcon ApplicationIcon() {
  QIcon icon;
  icon.addPixmap(IconImage(32));
  icon.addPixmap(IconImage(16));
  return icon;
}
