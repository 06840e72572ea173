#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

// What the root window shows of the authentication gate: the splash while the start-up check runs, the
// sign-in screen while no session exists, the signed-in view otherwise. The gate's logic sets the state;
// the views only read it and hand the user's results back through the request signals. `released` holds
// back the first visible frame: the window's content stays hidden until the gate lets it show.
class GateModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("set by the application")
    Q_PROPERTY(bool checking READ checking NOTIFY changed)
    Q_PROPERTY(bool authenticated READ authenticated NOTIFY changed)
    Q_PROPERTY(bool released READ released NOTIFY changed)
    Q_PROPERTY(QString view READ view NOTIFY changed)
    Q_PROPERTY(QString transportNotice READ transportNotice NOTIFY changed)
    Q_PROPERTY(QUrl signInUrl READ signInUrl CONSTANT)
    Q_PROPERTY(QUrl signedInUrl READ signedInUrl CONSTANT)
public:
    explicit GateModel(QObject* parent = nullptr);

    bool checking() const { return m_checking; }
    bool authenticated() const { return m_authenticated; }
    bool released() const { return m_released; }
    // "splash", "signIn" or "signedIn", by the rule above.
    QString view() const;
    QString transportNotice() const { return m_transportNotice; }
    QUrl signInUrl() const { return m_signInUrl; }
    QUrl signedInUrl() const { return m_signedInUrl; }

    void setState(bool checking, bool authenticated);
    void setChecking(bool checking) { setState(checking, m_authenticated); }
    void setAuthenticated(bool authenticated) { setState(m_checking, authenticated); }
    void release();
    void setTransportNotice(const QString& text);
    void setViewUrls(const QUrl& signIn, const QUrl& signedIn);
    // The notice shown on the sign-in screen when the secure transport could not start.
    static QString transportNoticeText(const QString& languageCode);

    // From the views.
    Q_INVOKABLE void notifyLoginSucceeded() { emit loginSucceeded(); }
    Q_INVOKABLE void requestLogout() { emit logoutRequested(); }
    Q_INVOKABLE void handOverQuickLoginLink(const QString& link) { emit quickLoginLink(link); }

signals:
    void changed();
    void loginSucceeded();
    void logoutRequested();
    void quickLoginLink(const QString& link);
    // The gate took a sign-in's hand-over (shown: the view switched) or turned it down.
    void signInEnded(bool shown);

private:
    bool m_checking = true;
    bool m_authenticated = false;
    bool m_released = false;
    QString m_transportNotice;
    QUrl m_signInUrl{QStringLiteral("qrc:/Vabrix/Account/AuthScreen.qml")};
    QUrl m_signedInUrl{QStringLiteral("qrc:/Vabrix/Shell/RootShellNew.qml")};
};
