/*
 * Walks a text document fragment by fragment to collect its links, and republishes them to QML
 * when they change. setDocument() moves the contentsChanged connection to the new document and
 * calls refresh(), which runs again on each later edit. refresh() compares the fresh list with
 * m_found and rebuilds m_links from it only on a difference.
 */
#include "screens/store/RichContentLinks.h"

#include <QQuickTextDocument>
#include <QTextBlock>
#include <QTextDocument>

QList<ContentLink> contentLinks(const QTextDocument& document)
{
    QList<ContentLink> links;
    bool open = false;  // whether the last link may still grow by the next piece
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        // A link never continues into the next block, so an anchor that spans two paragraphs gives
        // two entries.
        open = false;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment piece = it.fragment();
            const QTextCharFormat format = piece.charFormat();
            const QString target = format.isAnchor() ? format.anchorHref() : QString();
            if (target.isEmpty()) {
                open = false;
                continue;
            }
            // Toolkit fragments split where the character format changes. With one target on
            // pieces at 10-14, 14-18 (bold) and 18-23, the first is appended and the other two
            // extend it, leaving one link 10-23.
            if (open && links.constLast().target == target && links.constLast().end == piece.position()) {
                links.last().text += piece.text();
                links.last().end = piece.position() + piece.length();
                continue;
            }
            links.append({piece.text(), target, piece.position(), piece.position() + piece.length()});
            open = true;
        }
    }
    // Whitespace is tidied only after merging, since trimming each piece would glue neighbouring
    // words together. The start and end positions still refer to the untrimmed text.
    for (ContentLink& link : links)
        link.text = link.text.simplified();
    return links;
}

RichContentLinks::RichContentLinks(QObject* parent) : QObject(parent) {}

void RichContentLinks::setDocument(QQuickTextDocument* document)
{
    if (document == m_document)
        return;
    if (m_watched)
        disconnect(m_watched, nullptr, this, nullptr);
    m_document = document;
    m_watched = document ? document->textDocument() : nullptr;
    if (m_watched)
        connect(m_watched, &QTextDocument::contentsChanged, this, &RichContentLinks::refresh);
    emit documentChanged();
    refresh();
}

void RichContentLinks::refresh()
{
    const QList<ContentLink> found = m_watched ? contentLinks(*m_watched) : QList<ContentLink>();
    // Positions take part in the comparison, so text inserted before a link counts as a change
    // even when its words and target stay the same.
    if (found == m_found)
        return;
    m_found = found;
    m_links.clear();
    for (const ContentLink& link : m_found)
        m_links.append(QVariantMap{{QStringLiteral("text"), link.text}, {QStringLiteral("target"), link.target},
                                   {QStringLiteral("start"), link.start}, {QStringLiteral("end"), link.end}});
    emit linksChanged();
}
