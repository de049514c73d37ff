// The slabs grid rows live in (rowslab.cpp).
#pragma once

// Unmaps every slab that holds no row. gridFree calls it: slabs emptied by a
// refill stay for the rows that follow.
void gridReleaseEmptySlabs();
