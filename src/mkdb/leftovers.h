// What a program that was killed leaves in a class directory, and its removal.
//
// A registration holds the dot lock of its data file from before the file exists until the file is
// listed for good or gone again, and a build holds the dot lock of each index file that it sorts
// into, which its unsorted lines, its workers' runs and the system sort's own temporary directory
// are named after. A lock whose holder has ended thus marks what is left over, and a file of a
// program that still runs is never touched.
#pragma once

#include <chrono>

#include "mkdb/fileinfo.h"

namespace pellar {

enum class leftover_owners {
  ended,  // only what a program that has ended is known to have left
  none,   // the caller holds the area's locks, so nothing unlisted that a transfer writes is in use
};

// Takes out of `entries` the locked entries of registrations that ended before their record was
// whole, finishes or undoes the modifications that ended before their note was gone
// (replacement_note.h), and removes from the class directory their files, every file of a build
// that no entry names and no running program holds, and the temporary files of lock takers that
// ended; each removal is logged. The caller holds the list's lock and writes `entries` back when
// this gives true.
bool remove_leftovers(const class_struct& klass, file_list& entries,
                      leftover_owners owners = leftover_owners::ended);

// The same, under an update of its own when the list has to change. False when the list cannot be
// locked or read.
bool remove_leftovers(const class_struct& klass);

// How often a process that changes a class looks through its directory: reading tens of thousands
// of names would otherwise cost every registration more than its own record.
inline constexpr std::chrono::seconds sweep_interval{60};

// Whether a change of the class should sweep it first: when this process has not swept it in the
// last interval, or has met a lock of a program that ended since. The tools sweep whatever this
// says.
bool is_sweep_due(const class_struct& klass);

// Sweeps every class of the primary areas but those whose list a running program holds, as the
// daemon does in its idle time.
void remove_leftovers_of_primary_areas();
// Tells this process, and those that it starts from now on, that another process sweeps every
// class of the primary areas now.
void note_primary_areas_swept();

}  // namespace pellar
