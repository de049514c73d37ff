// After records applied out of the provider's order, what they touched here (rows, disk, names in the trash, the overlay's notes of rows elsewhere) is compared with where the box names each entry, derived from the entry's own record, and brought to agree through the one journalled disk step.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sync/pull/modelrule.h"

// A record at `at` in the provider's order was applied: whether one after
// it was applied to the box before (read once from the rows, then followed).
bool appliedOutOfOrder(int64_t boxId, const ProviderOrder& at);
// A record at `at` in the provider's order that was not applied (it is
// held): whether one after it was applied to the box before.
bool comesOutOfOrder(int64_t boxId, const ProviderOrder& at);
// A record of the subject `subject` ("f|<node>|<id>", "" for none) was
// applied out of order (late, or tried again from the held list or the
// overlay); `paths` are the paths a rename names, what lies at or below them
// here is compared too (an entry an earlier step put there by the path).
// Pull thread.
void noteTouched(int64_t boxId, const std::string& subject, const std::vector<std::string>& paths = {});

// Whether start-up finished the disk step of the row's record after a cut
// (its rows followed the step, by the journal's note): the record, applied
// again in the box's first pass, does what its step does after the disk
// change, as if it had made that change itself.
bool stepFinishedAtStart(int64_t boxId, int64_t row);

// Compares each entry touched out of order, and everything below it, with
// where the box names it now (walked forward from the path its own record
// named, at that record's place): a live row goes there with its entry on
// disk, through the journalled step, when its folder is here and the place
// is free, and is looked at again after the next pass when not; a row in
// the trash takes the name the box gives it there. An entry whose own change
// after the one that placed it (its record, or its last rename made here)
// waits in the held list or was given up keeps its place: the overlay says
// where it is. One held from before that change was taken over by it and
// goes into the history only: it keeps nothing in place. The rows the
// overlay notes to lie elsewhere here (they went along on disk with a
// folder's rename, or a rename by no member moved them) are compared after
// every pass, the note gone once the row is where the box names it. The
// rows whose disk step start-up finished after a cut are compared after the
// box's first pass. PULL_ABORT on the machine's stop, else PULL_APPLIED. Costs
// nothing when nothing was touched; else about the entries below what was
// touched: the rows of a folder's tree are read at once, and an entry with
// no rename of its own after its record follows the one walk of its folder.
int64_t convergeTouched(int64_t boxId, const std::string& boxName);
