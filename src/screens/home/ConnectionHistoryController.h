#pragma once

#include <optional>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "foundation/ConnectionHistoryEntry.h"

// The connection history side page: the cards of the stored sessions (newest first), rebuilt on every
// notification of the settings, removal and clearing, and the detail sheet's texts. A card is named by
// its key (the session's time and its place in the list); a removal finds the session by its time, so a
// list that changed under the card never loses the wrong session.
class ConnectionHistoryController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList entries READ entries NOTIFY changed)
    Q_PROPERTY(int count READ count NOTIFY changed)

public:
    explicit ConnectionHistoryController(QObject* parent = nullptr);

    QVariantList entries() const;
    int count() const { return int(m_entries.size()); }

    // "<date in ms since the epoch>_<index>".
    static QString keyOf(const ConnectionHistoryEntry& entry, int index);
    // The index of the session a key names in `list`, none when it is gone.
    static std::optional<int> indexOfKey(const QList<ConnectionHistoryEntry>& list, const QString& key);

    static QString formatDuration(qint64 seconds);
    static QString formatSize(double mb);
    static QString formatDate(const QDateTime& date);
    static QString sessionReport(const ConnectionHistoryEntry& entry);
    static QString accessLogText(const ConnectionHistoryEntry& entry);
    static QString fullText(const ConnectionHistoryEntry& entry);

    // Removes the session the key names; nothing when it is gone.
    Q_INVOKABLE void remove(const QString& key);
    Q_INVOKABLE void clearAll();
    // What the detail sheet shows for the session: rows (label, value, mono), report, accessLog, fullText;
    // an empty map when the session is gone.
    Q_INVOKABLE QVariantMap detail(const QString& key) const;
    // Puts the text on the clipboard and confirms with a toast.
    Q_INVOKABLE void copy(const QString& text);

signals:
    void changed();

private:
    void reload();

    QList<ConnectionHistoryEntry> m_entries;
};
