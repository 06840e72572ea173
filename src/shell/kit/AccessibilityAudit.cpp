#include "shell/kit/AccessibilityAudit.h"

#include <algorithm>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QColor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>

namespace {

// The Accessible attached object of an item, when QML (or a control) made one: only then is the item in
// the tree a screen reader reads.
QObject* attachedOf(QQuickItem* item)
{
    for (QObject* child : item->children())
        if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0)
            return child;
    return nullptr;
}

bool needsName(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::Button:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::PageTab:
    case QAccessible::Link:
    case QAccessible::EditableText:
    case QAccessible::ComboBox:
    case QAccessible::Slider:
    case QAccessible::SpinBox:
    case QAccessible::MenuItem:
        return true;
    default:
        return false;
    }
}

// Roles a keyboard user must reach by Tab, and of those the ones a reader presses.
bool isControl(QAccessible::Role role)
{
    return needsName(role);
}

bool isPressable(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::Button:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::PageTab:
    case QAccessible::Link:
    case QAccessible::MenuItem:
        return true;
    default:
        return false;
    }
}

// Qt Quick lists a button's press (a box's toggle) for its role alone; a custom control answers it only
// through its own handler, which adds the action a second time. The stock controls press themselves.
bool pressesSomething(QQuickItem* item, QAccessibleActionInterface* actions)
{
    if (!actions)
        return false;
    const QStringList names = actions->actionNames();
    const qsizetype presses = names.count(QAccessibleActionInterface::pressAction())
        + names.count(QAccessibleActionInterface::toggleAction());
    if (item->inherits("QQuickControl"))
        return presses > 0;
    return presses >= 2;
}

QString plain(const QString& text)
{
    static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
    // The marks that keep an address left to right inside a right-to-left line are not read out.
    static const QRegularExpression directionMarks(QStringLiteral("[\\x{200E}\\x{200F}\\x{202A}-\\x{202E}\\x{2066}-\\x{2069}]"));
    QString out = text;
    out.remove(tags);
    out.remove(directionMarks);
    return out.simplified();
}

QString label(QQuickItem* item)
{
    if (!item->objectName().isEmpty())
        return item->objectName();
    QString type = QString::fromLatin1(item->metaObject()->className());
    const qsizetype cut = type.indexOf(QLatin1String("_QML"));
    if (cut > 0)
        type.truncate(cut);
    return type;
}

struct Exposed {
    QRectF rect;
    QString name;
    bool pressable = false;
};

struct Candidate {
    QString kind;
    QString path;
    QString text;
    QRectF rect;
};

// A visible, available control a keyboard user must reach.
struct Control {
    QPointer<QQuickItem> item;
    QString path;
    bool pressRole = false;
    bool pressable = false;
};

// The first pass gathers what a reader can land on and what the window shows; a text counts as reachable
// when its own node has a name, or when a named node over it (the card or control that holds it) says
// it; a pointer surface when a named node with a press action lies over it.
struct Walk {
    QRectF bounds;
    QList<Exposed> exposed;
    QList<Candidate> shown;
    QList<Control> controls;
    QList<AccessibilityAudit::Finding> findings;

    void visit(QQuickItem* item, const QString& path, const QRectF& clip)
    {
        if (!item->isVisible() || qFuzzyIsNull(item->opacity()))
            return;
        QObject* attached = attachedOf(item);
        // An ignored item is left out of the tree by itself (a glyph, a pointer-only surface), but what it
        // holds is still read, so the walk goes on below it.
        const bool ignored = attached && attached->property("ignored").toBool();
        const QString here = path.isEmpty() ? label(item) : path + QLatin1Char('/') + label(item);
        const QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        const bool onScreen = item->width() > 0 && item->height() > 0 && rect.intersects(clip);
        QString name;
        if (attached && !ignored) {
            if (QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item)) {
                name = iface->text(QAccessible::Name).simplified();
                QAccessibleActionInterface* actions = iface->actionInterface();
                const bool pressable = actions && !actions->actionNames().isEmpty();
                if (!name.isEmpty())
                    exposed.append({rect, name, pressable});
                if (onScreen && needsName(iface->role()) && name.isEmpty())
                    findings.append({QStringLiteral("control"), here, QString()});
                const bool readOnlyText = iface->role() == QAccessible::EditableText && item->property("readOnly").toBool();
                if (onScreen && isControl(iface->role()) && !readOnlyText && item->isEnabled())
                    controls.append({item, here, isPressable(iface->role()), pressesSomething(item, actions)});
            }
        }
        if (onScreen && !ignored && (item->inherits("QQuickText") || item->inherits("QQuickTextEdit")) && name.isEmpty()) {
            const QString text = plain(item->property("text").toString());
            if (!text.isEmpty())
                shown.append({QStringLiteral("text"), here, text, rect});
        }
        if (onScreen && !ignored && item->inherits("QQuickMouseArea") && item->isEnabled()
            && item->property("acceptedButtons").toInt() != Qt::NoButton)
            shown.append({QStringLiteral("control"), here, QString(), rect});
        // What a clipping item cuts off is not shown, and neither is what an opaque sibling painted later
        // covers whole (a page over the shell, a dialog's own backdrop).
        const QRectF inner = item->clip() ? clip.intersected(rect) : clip;
        const QList<QQuickItem*> children = paintOrder(item->childItems());
        qsizetype first = 0;
        for (qsizetype i = children.size() - 1; i >= 0; --i)
            if (covers(children.at(i), inner)) {
                first = i;
                break;
            }
        for (qsizetype i = first; i < children.size(); ++i)
            visit(children.at(i), here, inner);
    }

    static QList<QQuickItem*> paintOrder(QList<QQuickItem*> items)
    {
        std::stable_sort(items.begin(), items.end(), [](QQuickItem* a, QQuickItem* b) { return a->z() < b->z(); });
        return items;
    }

    static bool covers(QQuickItem* item, const QRectF& area)
    {
        if (!item->isVisible() || item->opacity() < 1.0 || !item->inherits("QQuickRectangle"))
            return false;
        if (item->property("color").value<QColor>().alpha() < 255 || item->property("radius").toReal() > 0)
            return false;
        return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).contains(area);
    }

    void judge()
    {
        for (const Candidate& c : shown) {
            const QPointF centre = c.rect.center();
            bool covered = false;
            for (const Exposed& e : exposed) {
                if (!e.rect.adjusted(-1, -1, 1, 1).contains(centre))
                    continue;
                if (c.kind == QLatin1String("text") ? e.name.contains(c.text, Qt::CaseInsensitive) : e.pressable) {
                    covered = true;
                    break;
                }
            }
            if (!covered)
                findings.append({c.kind, c.path, c.text});
        }
    }
};

// The topmost open modal popup: while it shows, only what it holds answers the keyboard.
QQuickItem* topModalPopup(QQuickItem* item)
{
    QQuickItem* top = nullptr;
    for (QQuickItem* child : Walk::paintOrder(item->childItems())) {
        if (!child->isVisible())
            continue;
        if (child->inherits("QQuickPopupItem") && child->parent() && child->parent()->property("modal").toBool())
            top = child;
        else if (QQuickItem* inner = topModalPopup(child))
            top = inner;
    }
    return top;
}

void sendTab(QQuickWindow* window)
{
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Tab, Qt::NoModifier);
    QGuiApplication::sendEvent(window, &press);
    QGuiApplication::sendEvent(window, &release);
}

}  // namespace

QList<AccessibilityAudit::Finding> AccessibilityAudit::walkTabs(QQuickWindow* window)
{
    if (!window)
        return {};
    QAccessible::setActive(true);
    Walk walk;
    walk.bounds = QRectF(QPointF(0, 0), QSizeF(window->size()));
    walk.visit(window->contentItem(), QString(), walk.bounds);
    QList<Control> controls = walk.controls;
    if (QQuickItem* modal = topModalPopup(window->contentItem()))
        controls.removeIf([modal](const Control& c) { return !c.item || !modal->isAncestorOf(c.item); });

    QList<Finding> findings;
    for (const Control& c : std::as_const(controls))
        if (c.pressRole && !c.pressable)
            findings.append({QStringLiteral("unpressable"), c.path, QString()});

    // Tab after Tab from where the focus is, until it comes back round, as a keyboard user goes.
    const QPointer<QQuickItem> before = window->activeFocusItem();
    if (!before)
        window->contentItem()->forceActiveFocus(Qt::OtherFocusReason);
    QList<QPointer<QQuickItem>> visited;
    QQuickItem* first = nullptr;
    const qsizetype limit = 2 * controls.size() + 20;
    for (qsizetype i = 0; i < limit; ++i) {
        sendTab(window);
        QQuickItem* now = window->activeFocusItem();
        if (!now || now == first)
            break;
        if (!first)
            first = now;
        if (!visited.contains(now))
            visited.append(now);
    }
    // The focus goes back where it was, so the walk leaves no ring in the next picture.
    if (before)
        before->forceActiveFocus(Qt::OtherFocusReason);
    else if (QQuickItem* now = window->activeFocusItem())
        now->setFocus(false);

    for (const Control& c : std::as_const(controls)) {
        const bool reached = std::any_of(visited.begin(), visited.end(), [&](const QPointer<QQuickItem>& stop) {
            return stop && (stop == c.item || c.item->isAncestorOf(stop));
        });
        // A member of a group of choices that is not the group's stop (TapArea's tabStop false) is reached by
        // the arrow keys from the stop; one member of its row must be a stop.
        const auto groupMember = [](QQuickItem* item) {
            const QVariant stop = item ? item->property("tabStop") : QVariant();
            return stop.isValid() && !stop.toBool();
        };
        const bool inReachedGroup = c.item && groupMember(c.item) && c.item->parentItem()
            && std::any_of(visited.begin(), visited.end(), [&](const QPointer<QQuickItem>& stop) {
                   return stop && stop->parentItem() == c.item->parentItem();
               });
        if (c.item && !reached && !inReachedGroup)
            findings.append({QStringLiteral("unreached"), c.path, QString()});
    }
    return findings;
}

QList<AccessibilityAudit::Finding> AccessibilityAudit::check(QQuickWindow* window)
{
    if (!window)
        return {};
    return check(window->contentItem());
}

QList<AccessibilityAudit::Finding> AccessibilityAudit::check(QQuickItem* root)
{
    if (!root)
        return {};
    // Controls make their accessible objects only once assistive technology is active.
    QAccessible::setActive(true);
    Walk walk;
    const QQuickWindow* window = root->window();
    walk.bounds = window ? QRectF(QPointF(0, 0), QSizeF(window->size())) : root->mapRectToScene(root->boundingRect());
    walk.visit(root, QString(), walk.bounds);
    walk.judge();
    return walk.findings;
}

QString AccessibilityAudit::describe(const Finding& finding)
{
    if (finding.kind == QLatin1String("text"))
        return QStringLiteral("text without a reader's name: \"%1\" at %2").arg(finding.text, finding.path);
    if (finding.kind == QLatin1String("unreached"))
        return QStringLiteral("control Tab never reaches at %1").arg(finding.path);
    if (finding.kind == QLatin1String("unpressable"))
        return QStringLiteral("control a reader cannot press at %1").arg(finding.path);
    return QStringLiteral("control without a name at %1").arg(finding.path);
}
