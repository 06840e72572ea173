#pragma once

#include <memory>

#include <QObject>
#include <QString>
#include <QStringList>

class AppGate;
class GateModel;
class InstanceLock;
class QQmlApplicationEngine;
class QQuickWindow;

// The running client's interface side: the engine with the root window, the gate, the theme and language
// following the settings, the provider's branding following its configuration.
class AppRuntime : public QObject {
    Q_OBJECT
public:
    AppRuntime();
    ~AppRuntime() override;

    // Loads the root window (hidden until the desktop-window step shows it).
    bool load();
    QQuickWindow* window() const { return m_window; }
    GateModel* gate() const { return m_gate; }
    AppGate* appGate() const { return m_appGate; }
    QQmlApplicationEngine* engine() const { return m_engine.get(); }

    // Theme, language and direction from the settings service.
    void applySettings();
    // Switches the interface language (retranslates live).
    void applyLanguage(const QString& code);
    static QString deepLinkArgument(const QStringList& arguments);

private:
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    GateModel* m_gate = nullptr;
    AppGate* m_appGate = nullptr;
    QQuickWindow* m_window = nullptr;
    QString m_language;
};
