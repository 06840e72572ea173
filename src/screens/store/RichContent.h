#pragma once

#include <QColor>
#include <QString>

#include "screens/store/RichContentTypeCache.h"

// How a provider text is shown: the body style of the surrounding card and the theme's tints.
struct RichContentStyle {
    QColor textColor = QColor(0xFF4A4A6A);
    qreal pixelSize = 14;
    qreal lineHeight = 1.6;  // a multiple of the font size
    QColor accentColor = QColor(0xFF6366F1);
    bool light = true;
    QString fontFamily;  // empty: the toolkit's default

    QColor codeBackground() const;  // inline code, code blocks, table header cells
    QColor borderColor() const;     // table lines and rules
};

// Plain text, Markdown or HTML, decided by the text's own markup (HTML wins over Markdown). Results are
// remembered in RichContentTypeCache; an empty text is plain and is not remembered.
RichContentType detectRichContentType(const QString& text);

// Markup turned into the toolkit's rich text for a read-only text view: Markdown through the toolkit's
// Markdown reader, HTML through its HTML reader with the content style sheet. Nothing is fetched while
// reading, and the result refers to no image or other outside resource, so showing it fetches nothing
// either: an image is shown as its alternative text (nothing when it has none). A plain text is kept as
// it stands, in the body style.
QString renderRichContent(const QString& text, RichContentType type, const RichContentStyle& style);

// The style sheet the HTML reader applies before the provider's own markup.
QString richContentStyleSheet(const RichContentStyle& style);

// Whether a link of a provider text may leave the client: https with a host that is not local. Anything
// else (http, mailto, javascript, file, custom schemes, fragments) is refused.
bool isOpenableContentLink(const QString& target);
