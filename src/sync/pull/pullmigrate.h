// What earlier programs kept of the pull in sections of their own, read into what this one keeps (the held list and the overlay) at each start until none is left, each section in one transaction that takes it away, so that a start cut short by a kill reads again what it had not taken yet; and the notes of rows that are gone.
#pragma once

// At start-up, on the main thread before the workers, after the disk steps a
// kill cut were finished (finishDiskSteps): moves the earlier sections into
// the held list and the overlay, drops what this program works out from the
// box model instead, and drops the notes whose row is gone: of events applied
// without their actor (whose keys take the actor's address in first), and of
// the places in the trash of deleted rows; the pulled rows an earlier program
// made get the path their record named; the records it gave up for nothing
// that can come are tried once more, once.
void migratePullSections();
