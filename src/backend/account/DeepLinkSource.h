#pragma once

#include <optional>

#include <QObject>
#include <QString>

#include <QCoroTask>

// The platform's deep-link service as the authentication gate needs it: the link that launched the
// process, and later links as they arrive (the single-instance forwarding delivers those).
class DeepLinkSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~DeepLinkSource() override = default;

    virtual QCoro::Task<std::optional<QString>> initialLink() = 0;

Q_SIGNALS:
    void linkReceived(const QString& link);
    void streamError(const QString& error);
};
