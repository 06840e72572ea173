/*
 * Keeps two start-up registries, one of scene groups and one of fake installers, and gives scenes
 * their full-window pages. Scene sources fill the registries from static initialisers; the
 * renderer then runs the installers and walks a sorted copy of the groups. Each group receives a
 * SceneContext, whose showPage() loads a QML page over the window's content and leaves the caller
 * to delete it.
 */
#include "Scenes.h"

#include <algorithm>
#include <vector>

#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>

#include "app/AppRuntime.h"

namespace {
// A function-local static is built on first use, so a registration from another source's static
// initialiser works whatever order the sources are initialised in.
QList<QPair<QString, SceneGroup>>& groups()
{
    static QList<QPair<QString, SceneGroup>> all;
    return all;
}
}  // namespace

bool registerSceneGroup(const QString& name, SceneGroup group)
{
    groups().append({name, std::move(group)});
    return true;
}

std::vector<std::function<void()>>& fakeInstallers()
{
    static std::vector<std::function<void()>> all;
    return all;
}

bool registerSceneFakes(std::function<void()> install)
{
    fakeInstallers().push_back(std::move(install));
    return true;
}

void installSceneFakes()
{
    for (const auto& install : fakeInstallers())
        install();
}

QList<QPair<QString, SceneGroup>> sceneGroups()
{
    QList<QPair<QString, SceneGroup>> sorted = groups();
    // Only the copy is sorted, as registration order depends on static initialisation. "settings"
    // runs before "shell" because 'e' sorts before 'h'.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return sorted;
}

QQuickItem* SceneContext::showPage(const QUrl& url, const QVariantMap& properties) const
{
    QQmlComponent component(runtime.engine(), url);
    if (component.isError() || !component.isReady()) {
        fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return nullptr;
    }
    // The inserts replace caller entries of the same name. Width and height are one-time values,
    // so the page does not follow later window resizes.
    QVariantMap initial = properties;
    initial.insert(QStringLiteral("parent"), QVariant::fromValue(window->contentItem()));
    initial.insert(QStringLiteral("width"), window->width());
    initial.insert(QStringLiteral("height"), window->height());
    initial.insert(QStringLiteral("z"), 1000);
    QObject* object = component.createWithInitialProperties(initial);
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item) {
        fprintf(stderr, "%s is not an item\n", qPrintable(url.toString()));
        delete object;
        return nullptr;
    }
    // Pages have no background of their own (in the window they sit on the shell's): the theme's
    // background goes behind them, so whatever the window showed before does not shine through. It
    // belongs to the page and goes with it.
    QQmlComponent backdrop(runtime.engine());
    backdrop.setData("import QtQuick\nimport Vabrix.Kit\nRectangle { color: Theme.scaffoldBackground }", QUrl());
    if (auto* fill = qobject_cast<QQuickItem*>(backdrop.createWithInitialProperties(
            {{QStringLiteral("parent"), QVariant::fromValue(window->contentItem())},
             {QStringLiteral("width"), window->width()},
             {QStringLiteral("height"), window->height()},
             {QStringLiteral("z"), 999}}))) {
        // As a child object of the page the backdrop is deleted with it, and having fill as the
        // context drops both connections then.
        fill->setParent(item);
        QObject::connect(window, &QQuickWindow::widthChanged, fill, [fill, w = window] { fill->setWidth(w->width()); });
        QObject::connect(window, &QQuickWindow::heightChanged, fill, [fill, w = window] { fill->setHeight(w->height()); });
    }
    return item;
}

void SceneContext::resize(int width, int height) const
{
    window->resize(width, height);
    spin(200);
}
