#include "shell/kit/DisplayName.h"

#include <algorithm>

#include <QTextBoundaryFinder>

bool DisplayName::isBidiControl(char16_t c)
{
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

QString DisplayName::neutralised(const QString& name)
{
    // The common name holds none: it is handed back shared, without a copy.
    qsizetype first = 0;
    while (first < name.size() && !isBidiControl(name.at(first).unicode()))
        ++first;
    if (first == name.size())
        return name;
    QString out;
    out.reserve(name.size());
    out.append(QStringView(name).left(first));
    for (qsizetype i = first + 1; i < name.size(); ++i)
        if (!isBidiControl(name.at(i).unicode()))
            out.append(name.at(i));
    return out;
}

bool DisplayName::isCut(const QString& name)
{
    return neutralised(name).size() > kTileChars;
}

QString DisplayName::forTile(const QString& name)
{
    QString shown = neutralised(name);
    if (shown.size() <= kTileChars)
        return shown;
    // Cut where a character ends (never inside a surrogate pair or before a combining mark), leaving room for
    // the ellipsis.
    const QString head = shown.left(kTileChars + 16);
    QTextBoundaryFinder boundary(QTextBoundaryFinder::Grapheme, head);
    boundary.setPosition(kTileChars - 1);
    if (!boundary.isAtBoundary())
        boundary.toPreviousBoundary();
    const qsizetype at = std::max<qsizetype>(0, boundary.position());
    shown.truncate(at);
    shown.append(QChar(0x2026));
    return shown;
}
