// The kit's controls as a keyboard and a screen reader use them: a tappable surface is a stop of the Tab
// chain that Space and Enter press, shows a ring while it has the focus, and does on its accessible press
// what a click does; a dialog takes the focus, closes on Escape and gives the focus back. The audit lists
// what a reader cannot reach.
#include <gtest/gtest.h>

#include <memory>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QDir>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "common/TestSupport.h"
#include "shell/kit/AccessibilityAudit.h"

namespace {

// Searches depth first and returns the first item with the given objectName, or null. It follows
// both QObject children and visual children, because the two trees can differ: an item may be
// shown under one parent and owned by another object, or by none.
QQuickItem* findItem(QObject* root, const QString& name)
{
    // Covers a scene that failed to load and an outer lookup that found nothing, so calls can be
    // nested, as in findItem(scene.item("firstButton"), "focusRing").
    if (!root)
        return nullptr;
    // A match ends this branch even when the object is not an item: the cast then yields null, and
    // the caller goes on with its next child. A popup is such an object, so the dialog test looks
    // for its dialog by hand.
    if (root->objectName() == name)
        return qobject_cast<QQuickItem*>(root);
    for (QObject* c : root->children())
        if (QQuickItem* hit = findItem(c, name))
            return hit;
    // Reached only when the QObject children gave no hit. Items that are both owned and shown by
    // this one are looked at again here, which does not change the answer.
    if (auto* item = qobject_cast<QQuickItem*>(root))
        for (QQuickItem* c : item->childItems())
            if (QQuickItem* hit = findItem(c, name))
                return hit;
    return nullptr;
}

// A QML scene in a live window of its own, with the input a user or a screen reader would give it.
// The members are destroyed in reverse order, so the QML object goes before the window that shows
// it and the engine that runs it.
struct Scene {
    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<QObject> object;

    // Loads the QML, shows it and waits for the window to be active. A failed load is recorded but
    // does not stop the constructor: object stays null, item() then returns null, and the tests
    // have to check for that before using an item.
    explicit Scene(const QByteArray& qml)
    {
        // As with a screen reader running: the controls make their accessible objects.
        QAccessible::setActive(true);
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&engine);
        // The URL only gives the inline QML a base address and a name for error messages; no file
        // is written there.
        component.setData(qml, QUrl::fromLocalFile(QDir::tempPath() + QStringLiteral("/KitKeyboardScene.qml")));
        EXPECT_TRUE(component.isReady()) << component.errorString().toStdString();
        object.reset(component.create());
        window.resize(400, 300);
        // A created item is not drawn and gets no input until it has a visual parent in a window.
        // This sets the visual parent only; object keeps the ownership.
        if (auto* item = qobject_cast<QQuickItem*>(object.get()))
            item->setParentItem(window.contentItem());
        window.show();
        window.requestActivate();
        // Active focus needs an active window, and focused() reads it. The result of the wait is
        // not checked here, so a window that never becomes active shows up as a failed focus
        // expectation in the test.
        waitUntil([&] { return window.isExposed() && window.isActive(); }, std::chrono::seconds(5));
    }
    ~Scene()
    {
        // Takes the item out of the window's visual tree while both still exist, before the
        // members are destroyed.
        if (auto* item = qobject_cast<QQuickItem*>(object.get()))
            item->setParentItem(nullptr);
    }
    QQuickItem* item(const char* name) { return findItem(object.get(), QString::fromLatin1(name)); }
    // Names the focus by the nearest ancestor that has an objectName, since the item with the
    // focus may be an unnamed part of a control. In the Tab walk test the focus sits on an unnamed
    // TapArea inside "card", and this returns "card". Without focus, or without a named ancestor,
    // it returns an empty string.
    QString focused()
    {
        QQuickItem* focus = window.activeFocusItem();
        while (focus && focus->objectName().isEmpty())
            focus = focus->parentItem();
        return focus ? focus->objectName() : QString();
    }
    // Sends a full press and release straight to the window, which passes them to the item with
    // the focus. Delivery is synchronous; processEvents then runs whatever the handlers queued, so
    // a test can read the outcome on its next line.
    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString& text = {})
    {
        QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
        QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
        QGuiApplication::sendEvent(&window, &press);
        QGuiApplication::sendEvent(&window, &release);
        QCoreApplication::processEvents();
    }
    void click(QQuickItem* target)
    {
        // The target must not be null. Its centre is mapped to scene coordinates, which are also
        // the window's own, so the same point serves as local and scene position: an item of 100 x
        // 40 is hit at (50, 20) from its corner.
        const QPointF at = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QMouseEvent press(QEvent::MouseButtonPress, at, at, window.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QGuiApplication::sendEvent(&window, &press);
        // The buttons argument is the state after the event: the left button is down after the
        // press, and none is after the release.
        QMouseEvent release(QEvent::MouseButtonRelease, at, at, window.mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QGuiApplication::sendEvent(&window, &release);
        QCoreApplication::processEvents();
    }
    // The innermost object name on an audit path (its plain Qt types left out).
    static QString lastNamed(const QString& path)
    {
        // Walks the path from its end to the first part that does not begin with "QQuick":
        // "scene/noPress/QQuickItem" gives "noPress". A path made only of such parts comes back
        // whole, so a failed comparison still shows where the finding was.
        const QStringList parts = path.split(QLatin1Char('/'));
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
            if (!it->startsWith(QLatin1String("QQuick")))
                return *it;
        return path;
    }
    // Presses the way a screen reader does, through the accessible interface and without pointer
    // or key events. Returns false, with nothing done, if the target has no interface or does not
    // offer the press action; true means the action was sent, not that it had an effect, so tests
    // check a counter as well.
    bool press(QQuickItem* target)
    {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(target);
        QAccessibleActionInterface* actions = accessible ? accessible->actionInterface() : nullptr;
        if (!actions || !actions->actionNames().contains(QAccessibleActionInterface::pressAction()))
            return false;
        actions->doAction(QAccessibleActionInterface::pressAction());
        QCoreApplication::processEvents();
        return true;
    }
};

// The handlers count on the root: a button's parent is the Column, and that one's parent is the
// Rectangle with the counters. The TapArea has an objectName for the test but no label, which is
// what leaves it nameless to a reader.
const QByteArray kButtons = R"(
import QtQuick
import Vabrix.Kit
Rectangle {
    width: 400; height: 300; color: "white"
    property int first: 0
    property int second: 0
    Column {
        GlassButton { objectName: "firstButton"; text: "First"; onTapped: parent.parent.first++ }
        TapArea { objectName: "unnamed"; width: 40; height: 40 }
        GlassButton { objectName: "secondButton"; text: "Second"; onTapped: parent.parent.second++ }
    }
})";

}  // namespace

TEST(KitKeyboardAndReader, TabReachesTheNamedSurfacesInOrderAndSpaceOrEnterPressesThem)
{
    Scene scene(kButtons);
    ASSERT_NE(scene.item("firstButton"), nullptr);
    scene.key(Qt::Key_Tab);
    EXPECT_EQ(scene.focused(), "firstButton");
    // The search starts at the button, not at the root, so that it finds this button's ring and
    // not another's.
    EXPECT_TRUE(findItem(scene.item("firstButton"), "focusRing")->isVisible()) << "the focus does not show";
    scene.key(Qt::Key_Space, Qt::NoModifier, " ");
    EXPECT_EQ(scene.object->property("first").toInt(), 1);
    // A surface without a name is decoration: Tab goes past it.
    scene.key(Qt::Key_Tab);
    EXPECT_EQ(scene.focused(), "secondButton");
    EXPECT_FALSE(findItem(scene.item("firstButton"), "focusRing")->isVisible());
    scene.key(Qt::Key_Return);
    EXPECT_EQ(scene.object->property("second").toInt(), 1);
    // Going backwards must skip the unnamed surface too: from the second button straight to the
    // first.
    scene.key(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(scene.focused(), "firstButton");
}

TEST(KitKeyboardAndReader, TheAccessiblePressOfEveryKindOfControlDoesWhatItsClickDoes)
{
    // The kit's kinds of control: a button, a tappable tile, and a choice drawn on a tappable surface
    // (a chip or an option, checkable for a reader) whose store follows the press.
    Scene scene(R"(
import QtQuick
import Vabrix.Kit
Rectangle {
    id: scene
    width: 400; height: 300; color: "white"
    property int taps: 0
    property int tiles: 0
    property bool stored: false
    Column {
        GlassButton { objectName: "button"; text: "Go"; onTapped: scene.taps++ }
        GlassTile { objectName: "tile"; width: 100; height: 40; tappable: true; label: "Tile"; onTapped: scene.tiles++ }
        TapArea { objectName: "choice"; width: 100; height: 40; label: "Remember"
                  Accessible.checkable: true; Accessible.checked: scene.stored
                  onTapped: scene.stored = !scene.stored }
    }
})");
    struct Case {
        const char* control;
        const char* counter;
    };
    // Each counter starts at 0, so the click must bring it to 1 and the accessible press to 2. A
    // press that did nothing would leave 1, and one that counted twice would give 3.
    for (const Case& c : {Case{"button", "taps"}, Case{"tile", "tiles"}}) {
        SCOPED_TRACE(c.control);
        QQuickItem* item = scene.item(c.control);
        ASSERT_NE(item, nullptr);
        // The pointer's click first, then the reader's press: each counts once.
        scene.click(item);
        ASSERT_EQ(scene.object->property(c.counter).toInt(), 1);
        ASSERT_TRUE(scene.press(item));
        EXPECT_EQ(scene.object->property(c.counter).toInt(), 2);
    }
    // The interface is fetched once and its state read again after each press. Accessible.checked
    // is bound to the scene's stored property, so the reader's state changes only if the press
    // reached the handler and the binding followed.
    QAccessibleInterface* choice = QAccessible::queryAccessibleInterface(scene.item("choice"));
    ASSERT_NE(choice, nullptr);
    EXPECT_FALSE(choice->state().checked);
    ASSERT_TRUE(scene.press(scene.item("choice")));
    EXPECT_TRUE(scene.object->property("stored").toBool());
    EXPECT_TRUE(choice->state().checkable);
    EXPECT_TRUE(choice->state().checked);
    // The second press shows that the press toggles the choice and does not merely set it.
    ASSERT_TRUE(scene.press(scene.item("choice")));
    EXPECT_FALSE(scene.object->property("stored").toBool());
    EXPECT_FALSE(choice->state().checked);
}

TEST(KitKeyboardAndReader, ADialogTakesTheFocusClosesOnEscapeAndGivesTheFocusBack)
{
    Scene scene(R"(
import QtQuick
import Vabrix.Kit
Rectangle {
    width: 400; height: 300; color: "white"
    GlassButton { objectName: "opener"; text: "Open"; onTapped: dialog.open() }
    GlassConfirmDialog { id: dialog; objectName: "dialog"; title: "Sure?"; message: "Really" }
})");
    scene.key(Qt::Key_Tab);
    ASSERT_EQ(scene.focused(), "opener");
    scene.key(Qt::Key_Return);
    QObject* dialog = nullptr;
    // The dialog is a popup and not an item, so scene.item() would return null for it; it is
    // picked from the root's direct children.
    for (QObject* child : scene.object->children())
        if (child->objectName() == "dialog")
            dialog = child;
    ASSERT_NE(dialog, nullptr);
    // The opened property turns true only once any opening transition has ended, hence the wait.
    ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }, std::chrono::seconds(5)));
    // A reader hears the dialog by its name (its title here).
    auto* content = dialog->property("contentItem").value<QQuickItem*>();
    QQuickItem* frame = content ? content->parentItem() : nullptr;
    QAccessibleInterface* heard = frame ? QAccessible::queryAccessibleInterface(frame) : nullptr;
    ASSERT_NE(heard, nullptr);
    EXPECT_EQ(heard->role(), QAccessible::Dialog);
    EXPECT_EQ(heard->text(QAccessible::Name), "Sure?") << frame->metaObject()->className() << " title "
                                                        << frame->property("title").toString().toStdString();
    // The dialog puts the focus on its first control, and Tab goes on inside it.
    EXPECT_TRUE(waitUntil([&] { return scene.focused() == "confirmDialogCancel"; }, std::chrono::seconds(5))) << scene.focused().toStdString();
    scene.key(Qt::Key_Tab);
    EXPECT_EQ(scene.focused(), "confirmDialogConfirm");
    scene.key(Qt::Key_Escape);
    // Closing may run a transition as well. The focus is looked at only once the dialog is no
    // longer visible, and must then be on the button that opened it.
    ASSERT_TRUE(waitUntil([&] { return !dialog->property("visible").toBool(); }, std::chrono::seconds(5)));
    EXPECT_EQ(scene.focused(), "opener");
}

TEST(KitKeyboardAndReader, TheAuditFindsTextsAndControlsAReaderCannotReachAndNothingElse)
{
    Scene scene(R"(
import QtQuick
import Vabrix.Kit
Rectangle {
    width: 400; height: 300; color: "white"
    Column {
        Text { text: "Bare figure 42" }
        Text { text: "Named figure"; Accessible.role: Accessible.StaticText; Accessible.name: text }
        GlassButton { text: "Inside a button" }
        Item {
            width: 200; height: 40
            Accessible.role: Accessible.Grouping
            Accessible.name: "Card: 12 GB left"
            Text { text: "12 GB left" }
        }
        Item { width: 40; height: 40; MouseArea { objectName: "bareArea"; anchors.fill: parent } }
        Text { text: "Hidden"; visible: false }
        Icon { name: "star" }
        TapArea { objectName: "unnamedTap"; width: 40; height: 40 }
        Item {
            width: 200; height: 20; clip: true
            Text { y: 30; text: "Clipped away" }
            Text { text: "Inside the clip" }
        }
        Item {
            Accessible.ignored: true
            width: 200; height: 20
            Text { text: "Under an ignored holder" }
        }
    }
    Item {
        x: 300; width: 100; height: 300; clip: true
        Text { text: "Covered" }
        Rectangle { anchors.fill: parent; color: "white" }
        Text { y: 100; text: "On the cover" }
    }
})");
    // What must stay out of the findings: the text with a role and name of its own, texts covered
    // by a named button or grouping, the hidden text, the icon, the text at y 30 in a clip 20
    // high, and the text under the opaque rectangle. An ignored holder, by contrast, does not
    // excuse its text.
    const QList<AccessibilityAudit::Finding> findings = AccessibilityAudit::check(&scene.window);
    QStringList seen;
    // A finding is labelled by its text, or by the innermost name on its path if it has none. The
    // lists are compared in order, and the expected order is that of the scene, so moving an
    // element in the QML means moving its entry here.
    for (const AccessibilityAudit::Finding& f : findings)
        seen << f.kind + ":" + (f.text.isEmpty() ? Scene::lastNamed(f.path) : f.text);
    EXPECT_EQ(seen, QStringList({"text:Bare figure 42", "control:bareArea", "control:unnamedTap", "text:Inside the clip",
                               "text:Under an ignored holder", "text:On the cover"})) << seen.join(" | ").toStdString();
}

TEST(KitKeyboardAndReader, AnUnavailableSurfaceIsDisabledForTheReaderAndLeftOutOfTheTabChain)
{
    Scene scene(R"(
import QtQuick
import Vabrix.Kit
Rectangle {
    width: 400; height: 300; color: "white"
    property int taps: 0
    Column {
        GlassButton { objectName: "off"; text: "Unavailable"; tapEnabled: false; onTapped: parent.parent.taps++ }
        GlassButton { objectName: "on"; text: "Available" }
    }
})");
    QAccessibleInterface* off = QAccessible::queryAccessibleInterface(scene.item("off"));
    ASSERT_NE(off, nullptr);
    EXPECT_TRUE(off->state().disabled);
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(scene.item("on"))->state().disabled);
    // The return value is left aside on purpose: whether the action is missing or has no effect,
    // the tap must not be counted.
    scene.press(scene.item("off"));
    EXPECT_EQ(scene.object->property("taps").toInt(), 0);
    // The unavailable button comes first in the Column, so the first Tab landing on "on" shows
    // that it was passed over.
    scene.key(Qt::Key_Tab);
    EXPECT_EQ(scene.focused(), "on");
    // Once available it says so, and a reader's press goes through.
    scene.item("off")->setProperty("tapEnabled", true);
    // The same interface is asked again, so the change must reach a reader that already holds it.
    EXPECT_FALSE(off->state().disabled);
    EXPECT_TRUE(scene.press(scene.item("off")));
    EXPECT_EQ(scene.object->property("taps").toInt(), 1);
}

TEST(KitKeyboardAndReader, TheTabWalkFindsControlsTheKeyboardCannotReachOrAReaderCannotPress)
{
    Scene scene(R"(
import QtQuick
import Vabrix.Kit
Rectangle {
    width: 400; height: 300; color: "white"
    property int taps: 0
    Column {
        GlassButton { objectName: "reached"; text: "Reached" }
        // A card is the reader's button; its pointer surface is the stop of the Tab chain.
        Item {
            objectName: "card"
            width: 200; height: 30
            Accessible.role: Accessible.Button
            Accessible.name: "Plan, 15 a month"
            Accessible.onPressAction: inner.tap()
            TapArea { id: inner; anchors.fill: parent; activeFocusOnTab: true; onTapped: parent.parent.parent.taps++ }
        }
        Rectangle {
            objectName: "pointerOnly"
            width: 40; height: 30
            Accessible.role: Accessible.Button
            Accessible.name: "Pointer only"
            Accessible.onPressAction: {}
        }
        Item {
            objectName: "noPress"
            width: 40; height: 30
            activeFocusOnTab: true
            Accessible.role: Accessible.Button
            Accessible.name: "No press"
        }
        GlassButton { objectName: "unavailable"; text: "Unavailable"; tapEnabled: false }
        Item {
            width: 40; height: 30; clip: true
            GlassButton { y: 40; text: "Clipped away" }
        }
    }
})");
    // Gives the walk a known starting focus, so that the check after it can tell whether the focus
    // was put back.
    scene.item("reached")->forceActiveFocus();
    const QList<AccessibilityAudit::Finding> findings = AccessibilityAudit::walkTabs(&scene.window);
    QStringList seen;
    for (const AccessibilityAudit::Finding& f : findings)
        seen << f.kind + ":" + Scene::lastNamed(f.path);
    // "noPress" is a Tab stop without a press action, and "pointerOnly" has a press action but is
    // no Tab stop. The card passes because its inner surface is the stop; the unavailable and the
    // clipped buttons are not reported. The unpressable finding comes first although its item
    // stands later in the scene.
    EXPECT_EQ(seen, QStringList({"unpressable:noPress", "unreached:pointerOnly"})) << seen.join(" | ").toStdString();
    // The walk leaves the focus where it found it.
    EXPECT_EQ(scene.focused(), "reached");

    // The card's stop is the card for a reader: it hears it as focused, and Enter presses it.
    for (int i = 0; i < 5 && scene.focused() != "card"; ++i)
        scene.key(Qt::Key_Tab);
    ASSERT_EQ(scene.focused(), "card");
    // The active focus is on the TapArea inside, yet the card must report itself as focused, as it
    // is the element a reader knows.
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(scene.item("card"))->state().focused);
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(scene.item("reached"))->state().focused);
    scene.key(Qt::Key_Return);
    // Exactly one tap: Enter on the inner surface must not also count through the card's own press
    // action.
    EXPECT_EQ(scene.object->property("taps").toInt(), 1);
}

