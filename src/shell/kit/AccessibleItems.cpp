#include "shell/kit/AccessibleItems.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

namespace {

// Qt Quick's accessible object of one item, held and given the item's enabled state. Qt Quick reads
// every other state from the item's Accessible properties, where 6.4 has no disabled one.
class EnabledAwareItem : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    EnabledAwareItem(QQuickItem* item, QAccessibleInterface* inner)
        : m_item(item), m_inner(inner), m_innerId(QAccessible::uniqueId(inner))
    {
    }
    // The held object lives in Qt's cache under its own id, and goes with this one.
    ~EnabledAwareItem() override { QAccessible::deleteAccessibleInterface(m_innerId); }

    bool isValid() const override { return m_item && m_inner->isValid(); }
    QObject* object() const override { return m_item; }
    QWindow* window() const override { return m_inner->window(); }
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(QAccessible::Relation match) const override
    {
        return m_inner->relations(match);
    }
    QAccessibleInterface* focusChild() const override { return m_inner->focusChild(); }
    QAccessibleInterface* childAt(int x, int y) const override { return m_inner->childAt(x, y); }
    QAccessibleInterface* parent() const override { return m_inner->parent(); }
    QAccessibleInterface* child(int index) const override { return m_inner->child(index); }
    int childCount() const override { return m_inner->childCount(); }
    int indexOfChild(const QAccessibleInterface* child) const override { return m_inner->indexOfChild(child); }
    QString text(QAccessible::Text t) const override
    {
        const QString text = m_inner->text(t);
        // The frame Qt makes around a popup's content is a page, named by its title: the kit's dialogs set it
        // to their name, which Qt 6.4 does not always hand on to the frame's accessible object.
        if (t == QAccessible::Name && text.isEmpty() && isPopupFrame())
            return m_item->property("title").toString();
        return text;
    }
    void setText(QAccessible::Text t, const QString& text) override { m_inner->setText(t, text); }
    QRect rect() const override { return m_inner->rect(); }
    QAccessible::Role role() const override { return isPopupFrame() ? QAccessible::Dialog : m_inner->role(); }
    QAccessible::State state() const override
    {
        QAccessible::State state = m_inner->state();
        if (!state.focused && holdsFocusForReader()) {
            state.focused = true;
            state.focusable = true;
        }
        if (!enabled()) {
            state.disabled = true;
            state.focusable = false;
        }
        return state;
    }
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ActionInterface)
            return m_inner->actionInterface() ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
        return m_inner->interface_cast(type);
    }

    QStringList actionNames() const override
    {
        QAccessibleActionInterface* actions = m_inner->actionInterface();
        return actions && enabled() ? actions->actionNames() : QStringList();
    }
    void doAction(const QString& name) override
    {
        if (QAccessibleActionInterface* actions = m_inner->actionInterface(); actions && enabled())
            actions->doAction(name);
    }
    QStringList keyBindingsForAction(const QString& name) const override
    {
        QAccessibleActionInterface* actions = m_inner->actionInterface();
        return actions ? actions->keyBindingsForAction(name) : QStringList();
    }

private:
    bool enabled() const { return m_item && m_item->isEnabled(); }
    // A popup frame given a name by a dialog (a tool tip's frame has none).
    bool isPopupFrame() const
    {
        return m_item && m_item->inherits("QQuickPopupItem") && !m_item->property("title").toString().isEmpty();
    }

    // A control whose keyboard stop is an inner item a reader does not see (the pointer surface of a
    // card or of the connect button) is the control a reader hears as focused.
    bool holdsFocusForReader() const
    {
        if (!m_item || !m_item->window())
            return false;
        for (QQuickItem* at = m_item->window()->activeFocusItem(); at; at = at->parentItem()) {
            if (at == m_item)
                return true;
            if (exposedToReader(at))
                return false;
        }
        return false;
    }
    static bool exposedToReader(QQuickItem* item)
    {
        for (QObject* child : item->children())
            if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0)
                return !child->property("ignored").toBool();
        return false;
    }

    QPointer<QQuickItem> m_item;
    QAccessibleInterface* m_inner;
    QAccessible::Id m_innerId;
};

// Set while Qt Quick's own factory makes the object this one holds.
thread_local bool t_askingQtQuick = false;

QAccessibleInterface* makeItemAccessible(const QString&, QObject* object)
{
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item || t_askingQtQuick)
        return nullptr;
    // Factories installed later are asked first, so the query below reaches Qt Quick's.
    t_askingQtQuick = true;
    QAccessibleInterface* inner = QAccessible::queryAccessibleInterface(object);
    t_askingQtQuick = false;
    return inner ? new EnabledAwareItem(item, inner) : nullptr;
}

}  // namespace

void AccessibleItems::install()
{
    static const bool installed = [] {
        QAccessible::installFactory(&makeItemAccessible);
        return true;
    }();
    Q_UNUSED(installed);
}
