#pragma once

// What a screen reader finds on a Qt Quick item, with what Qt 6.4 leaves out: a disabled item (an
// unavailable option, a busy button) reports itself disabled, and its actions do nothing; a control whose
// Tab stop is an inner item the reader does not see (a card's pointer surface) reports itself focused
// while that stop has the focus. Qt's own accessible object of the item does everything else. Install
// before the first window is made; installing twice does nothing.
namespace AccessibleItems {
void install();
}
