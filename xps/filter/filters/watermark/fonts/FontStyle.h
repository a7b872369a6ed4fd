// The style of a face, as the settings request it and as a font supplies it.
// The same numbers are used by the composer (the font's style number).
#pragma once

enum FontStyle : int {
    FontStyleRegular = 0,
    FontStyleBold = 1,
    FontStyleItalic = 2,
    FontStyleBoldItalic = 3,
};
