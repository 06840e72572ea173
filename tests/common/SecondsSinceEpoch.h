#pragma once

#include <QDateTime>

// The local time `s` seconds after the epoch, as a stored date is read back.
inline QDateTime atSeconds(qint64 s) { return QDateTime::fromMSecsSinceEpoch(s * 1000, Qt::UTC).toLocalTime(); }
