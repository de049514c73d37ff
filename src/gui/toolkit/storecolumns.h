// The columns of the model behind every list and tree widget, shared by the
// toolkit's item calls and the tree calls that keep a flat row index.
#pragma once

inline constexpr int TK_TEXT_COLUMNS = 16;               // tab-separated cell texts
inline constexpr int TK_DATA_COLUMN = TK_TEXT_COLUMNS;   // the item's number
inline constexpr int TK_FRONT_COLUMN = TK_TEXT_COLUMNS + 1;
inline constexpr int TK_BACK_COLUMN = TK_TEXT_COLUMNS + 2;
inline constexpr int TK_ICON_COLUMN = TK_TEXT_COLUMNS + 3;  // a pixbuf shown before the first text
inline constexpr int TK_STORE_COLUMNS = TK_TEXT_COLUMNS + 4;
