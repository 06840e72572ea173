#pragma once

#include <functional>

#include <QList>
#include <QString>
#include <QUrl>
#include <QVariantMap>

class AppRuntime;
class QObject;
class QQuickItem;
class QQuickWindow;

// One pass of the picture renderer: a language and a brightness. A group of scenes (one file per
// screen module under this folder) puts its pages in the window and calls shot() for each picture.
struct SceneContext {
    AppRuntime& runtime;
    QQuickWindow* window;
    QString lang;    // "en", "zh" or "ar"
    bool light;
    QString tag;     // "<lang>-<light|dark>", the prefix of every picture name
    QString panelBase;  // the local panel peer's base URL (http://127.0.0.1:<port>), empty when it did not start
    std::function<void(const QString& name)> shot;  // saves <tag>-<name>.png after letting the scene settle
    std::function<void(int ms)> spin;               // runs the event loop for a while
    std::function<QObject*(QObject* root, const QString& objectName)> find;  // a visible object by name

    // Creates the QML file as a full-window page over everything else; nullptr (and a message) when it
    // does not load. Delete the page when the scene is done.
    QQuickItem* showPage(const QUrl& url, const QVariantMap& properties = {}) const;
    // Resizes the window (compact width pictures); the pass restores the normal size afterwards.
    void resize(int width, int height) const;
};

using SceneGroup = std::function<void(SceneContext&)>;

// Registers a group at start-up: `static const bool registered = registerSceneGroup("home", render);`.
// Groups run in name order; `vabrix_screens <out> <group>` renders one group only.
bool registerSceneGroup(const QString& name, SceneGroup group);
QList<QPair<QString, SceneGroup>> sceneGroups();

// Pages show up outside their own group (the main shell loads every tab, side pages open from it), so
// each module's made-up services stay installed for the whole run: a file registers its installer
// (`registerSceneFakes([] { ...::setCurrent(fakes); })`), the renderer runs them all before the first
// group and after every group, so a group that restores what it found restores fakes, never the real
// services that would reach the provider.
bool registerSceneFakes(std::function<void()> install);
void installSceneFakes();
