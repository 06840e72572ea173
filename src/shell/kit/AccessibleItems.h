#pragma once

// What a screen reader finds on a Qt Quick item, with what Qt 6.4 leaves out: a disabled item (an
// unavailable option, a busy button) reports itself disabled, and its actions do nothing. Qt's own
// accessible object of the item does everything else. Install before the first window is made;
// installing twice does nothing.
namespace AccessibleItems {
void install();
}
