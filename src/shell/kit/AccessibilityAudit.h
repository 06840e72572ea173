#pragma once

#include <QList>
#include <QString>

class QQuickItem;
class QQuickWindow;

// Walks what a window shows and lists what a screen reader could not reach: a visible text that neither
// carries a role and a name of its own nor is part of the name of the control or card around it, and a
// visible control (a pointer surface, a button, a switch) without a name. Qt Quick exposes a plain Text or
// MouseArea only when it sets Accessible properties, so this is what finds the gaps. Only what the window
// shows counts: hidden, fully transparent, clipped away or covered by an opaque item painted over it. An
// item marked Accessible.ignored (an icon glyph, a pointer-only surface) is left out itself, but what it
// holds is still checked, as a reader still reaches it.
class AccessibilityAudit {
public:
    struct Finding {
        QString kind;   // "text", "control", or from the Tab walk "unreached" and "unpressable"
        QString path;   // object names and types from the window down to the item
        QString text;   // what the item shows (for a text)
    };

    static QList<Finding> check(QQuickWindow* window);
    static QList<Finding> check(QQuickItem* root);
    // Walks the window by Tab, as a keyboard user does, from where the focus is until it comes round, and
    // lists every visible, available control the walk never reaches (its stop or a stop inside it), and
    // every button, box or link a reader cannot press. With a modal dialog open only what it holds
    // counts. The focus goes back where it was.
    static QList<Finding> walkTabs(QQuickWindow* window);
    // One line per finding, for a report.
    static QString describe(const Finding& finding);
};
