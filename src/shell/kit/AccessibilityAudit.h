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
        QString kind;   // "text" or "control"
        QString path;   // object names and types from the window down to the item
        QString text;   // what the item shows (for a text)
    };

    static QList<Finding> check(QQuickWindow* window);
    static QList<Finding> check(QQuickItem* root);
    // One line per finding, for a report.
    static QString describe(const Finding& finding);
};
