/*
 * Checks how DisplayName prepares a name for display: forTile() removes bidirectional controls and
 * then shortens what is left to kTileChars, isCut() tells whether that shortening took place, and
 * neutralised() removes the controls but keeps the full length. Lengths are counted in UTF-16 code
 * units, as QString counts them.
 */
#include <gtest/gtest.h>

#include "shell/kit/DisplayName.h"

namespace {

TEST(DisplayName, BidiControlsAreTakenOutAndLongNamesCutAtACharacter)
{
    const QString ellipsis = QString(QChar(0x2026));
    const QString emoji = QString::fromUtf8("\U0001F1EF\U0001F1F5");  // a flag: two surrogate pairs, one character
    const QString accented = QString::fromUtf8("e\u0301");            // e and a combining accent
    struct Case {
        const char* what;
        QString name;
        QString tile;
        bool cut;
    };
    // The 10 kB name keeps kTileChars - 1 letters and the ellipsis fills the last place. In the
    // flag and accent rows one unit is left after kTileChars - 2 letters; the flag needs four and
    // the accented letter two, so each is dropped whole and the tile ends one unit short.
    const Case cases[] = {
        {"an ordinary name", "Tokyo 01", "Tokyo 01", false},
        {"an override that reverses the name", QString::fromUtf8("\u202Egnp.exe\u202C Node"), "gnp.exe Node", false},
        {"embeddings, isolates and marks",
         QString::fromUtf8("\u202A\u202B\u202D\u2066a\u2067b\u2068c\u2069\u200Ed\u200F\u061Ce"), "abcde", false},
        {"Arabic text keeps its letters", QString::fromUtf8("\u0637\u0648\u0643\u064A\u0648"),
         QString::fromUtf8("\u0637\u0648\u0643\u064A\u0648"), false},
        {"exactly a tile's length", QString(DisplayName::kTileChars, 'n'), QString(DisplayName::kTileChars, 'n'), false},
        {"a 10 kB name", QString(10'240, 'n'), QString(DisplayName::kTileChars - 1, 'n') + ellipsis, true},
        {"controls do not count towards the length",
         QString::fromUtf8("\u202E") + QString(DisplayName::kTileChars, 'n'), QString(DisplayName::kTileChars, 'n'), false},
        {"a cut never splits a character made of two code units",
         QString(DisplayName::kTileChars - 2, 'n') + emoji + QString(10, 'n'), QString(DisplayName::kTileChars - 2, 'n') + ellipsis,
         true},
        {"nor a letter from its accent", QString(DisplayName::kTileChars - 2, 'n') + accented + QString(10, 'n'),
         QString(DisplayName::kTileChars - 2, 'n') + ellipsis, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString tile = DisplayName::forTile(c.name);
        EXPECT_EQ(tile, c.tile);
        EXPECT_LE(tile.size(), DisplayName::kTileChars);
        // Must agree with forTile(): a name of kTileChars letters plus one control is longer than
        // the limit as given, yet counts as uncut.
        EXPECT_EQ(DisplayName::isCut(c.name), c.cut);
        for (QChar ch : tile)
            EXPECT_FALSE(DisplayName::isBidiControl(ch.unicode()));
    }
    // The whole name, for the tool tip: only the controls go.
    EXPECT_EQ(DisplayName::neutralised(QString::fromUtf8("\u2067") + QString(10'240, 'n')), QString(10'240, 'n'));
}

}  // namespace
