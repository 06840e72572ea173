#pragma once

#include <QColor>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

// Owns the short notices of the whole program: a toast already shown with the same kind and text less than
// 30 seconds ago is dropped, so a failing retry loop cannot flood the window. The toast host of the
// root window shows what `toast` announces (the newest replaces the visible one).
class ToastCenter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    enum Type { Success = 0, Error = 1, Warning = 2, Info = 3 };
    Q_ENUM(Type)

    static constexpr qint64 kRepeatAfterUs = 30'000'000;
    static constexpr int kPruneAbove = 32;

    static ToastCenter& instance();
    static ToastCenter* create(QQmlEngine*, QJSEngine*);

    // Answers whether the toast was shown.
    Q_INVOKABLE bool showToast(const QString& text, int type);
    Q_INVOKABLE bool showSuccessToast(const QString& text) { return showToast(text, Success); }
    Q_INVOKABLE bool showErrorToast(const QString& text) { return showToast(text, Error); }
    Q_INVOKABLE bool showWarningToast(const QString& text) { return showToast(text, Warning); }
    Q_INVOKABLE bool showInfoToast(const QString& text) { return showToast(text, Info); }

    // The icon name (icon table) and the colours of a kind in the theme in force.
    Q_INVOKABLE QString iconOf(int type) const;
    Q_INVOKABLE QColor backgroundOf(int type) const;
    Q_INVOKABLE QColor borderOf(int type) const;
    Q_INVOKABLE QColor foregroundOf(int type) const;

    // The de-duplication history, oldest first (tests read it).
    QList<QPair<QString, qint64>> history() const { return m_toastHistory; }
    void clearHistory() { m_toastHistory.clear(); }

signals:
    void toast(const QString& text, int type);

private:
    ToastCenter() = default;
    QList<QPair<QString, qint64>> m_toastHistory;  // insertion order
};
