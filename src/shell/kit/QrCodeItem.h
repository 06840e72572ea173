#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

// Draws a text as a QR code (black modules on white, the encoder's default level and version).
class QrCodeItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString content READ content WRITE setContent NOTIFY contentChanged)
    Q_PROPERTY(int modules READ modules NOTIFY contentChanged)
public:
    explicit QrCodeItem(QQuickItem* parent = nullptr);
    QString content() const { return m_content; }
    void setContent(const QString& content);
    int modules() const { return m_matrix.width(); }
    void paint(QPainter* painter) override;

    // One pixel per module, black on white; a null image when the text cannot be encoded.
    static QImage encode(const QString& text);

signals:
    void contentChanged();

private:
    QString m_content;
    QImage m_matrix;
};
