// The grid's widgets: its canvas, scroll bars and filter field in a window.
// Without a window (offscreen) every call leaves the grid to its image.
#pragma once

struct gridInstance;

// Makes the canvas and the scroll bars in the window new widgets go into and
// binds the grid's handlers to them.
void gridMakeWidgets(gridInstance* grid);
// Places canvas and scroll bars for the grid's rectangle.
void gridPlaceWidgets(gridInstance* grid);
// Shows the drawn image on the canvas, sets the scroll bars and makes,
// moves or drops the filter field.
void gridShow(gridInstance* grid);
// Frees the widgets (the filter field too).
void gridDropWidgets(gridInstance* grid);
