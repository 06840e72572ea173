#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QQuickTextDocument>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class QTextDocument;

// One link of a shown text: its words, where it leads, and the characters it covers in the document.
struct ContentLink {
    QString text;
    QString target;
    int start = 0;
    int end = 0;  // one past the last character
    bool operator==(const ContentLink&) const = default;
};

// The links of a document in reading order. Neighbouring pieces of one link (a bold word inside it)
// are one link; the same target in two places is two links.
QList<ContentLink> contentLinks(const QTextDocument& document);

// The links of a read-only text view, kept up to date with its document: such a view lets neither the
// keyboard nor a screen reader reach a link, so the view gives each one an item of its own.
class RichContentLinks : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickTextDocument* document READ document WRITE setDocument NOTIFY documentChanged)
    // Each entry: text, target, start, end.
    Q_PROPERTY(QVariantList links READ links NOTIFY linksChanged)
public:
    explicit RichContentLinks(QObject* parent = nullptr);

    QQuickTextDocument* document() const { return m_document; }
    void setDocument(QQuickTextDocument* document);
    QVariantList links() const { return m_links; }

signals:
    void documentChanged();
    void linksChanged();

private:
    void refresh();

    QPointer<QQuickTextDocument> m_document;
    QPointer<QTextDocument> m_watched;
    QList<ContentLink> m_found;
    QVariantList m_links;
};
