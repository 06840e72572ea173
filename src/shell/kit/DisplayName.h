#pragma once

#include <QString>

// How a name from outside (a node of the subscription, a session of the history) is shown: its
// bidirectional controls are taken out, so that no name can turn the text around it or itself around
// (U+202E before "gnp.exe" shows it as "exe.png"), and a name longer than a tile can show is cut, with the whole
// name left to the tile's tool tip. The stored name is never changed: these are for display only.
class DisplayName {
public:
    // What a tile shows of a name at most, in characters; the tile elides what its width does not hold.
    static constexpr qsizetype kTileChars = 64;

    // U+202A–U+202E (embeddings and overrides), U+2066–U+2069 (isolates), U+200E/U+200F (marks), U+061C.
    static bool isBidiControl(char16_t c);
    // The name without its bidirectional controls.
    static QString neutralised(const QString& name);
    // The neutralised name, cut at a character boundary to at most kTileChars with "…" when longer.
    static QString forTile(const QString& name);
    // True when forTile shows less than the whole neutralised name.
    static bool isCut(const QString& name);
};
