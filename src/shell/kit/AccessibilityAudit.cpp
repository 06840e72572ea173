#include "shell/kit/AccessibilityAudit.h"

#include <algorithm>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QColor>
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

QString plain(const QString& text)
{
    static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
    QString out = text;
    out.remove(tags);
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

// The first pass gathers what a reader can land on and what the window shows; a text counts as reachable
// when its own node has a name, or when a named node over it (the card or control that holds it) says
// it; a pointer surface when a named node with a press action lies over it.
struct Walk {
    QRectF bounds;
    QList<Exposed> exposed;
    QList<Candidate> shown;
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
            }
        }
        if (onScreen && !ignored && item->inherits("QQuickText") && name.isEmpty()) {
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

}  // namespace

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
    return QStringLiteral("control without a name at %1").arg(finding.path);
}
