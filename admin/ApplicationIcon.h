// TessalyAdmin's icon, in the two sizes a window shows.
#pragma once
#include <QIcon>

// A configuration sheet beside a PLC, drawn at 32 x 32 and 16 x 16 pixels in the sixteen basic colours.
QIcon ApplicationIcon();
