// The note that a modification keeps beside its new data file while the new record takes the place
// of the stored ones, so that whoever finds it after the modification was killed can finish or undo
// it, and the ID answers one record again: the old or the new.
//
// The note of "<data file>" is "<data file>.replaces" in the same directory (file_names.h). It is
// written and synced before the data file is listed, and removed once every record that it names
// is marked deleted. It holds one line for each record replaced, in the order they are deleted:
//
//   <byte offset of the record> <path of its data file, as the list of its class names it>
//
// The modification holds the dot lock of its data file for as long as the note exists, so a note
// whose data file has no lock held is one of a program that has ended.
#pragma once

#include <optional>
#include <string>

#include "mkdb/fileinfo.h"
#include "mkdb/records.h"

namespace pellar {

// Nothing, and logged, when the note cannot be written or a record's data file is not listed.
[[nodiscard]] std::optional<std::string> write_replacement_note(const std::string& data_file,
                                                                const record_list& replaced);
void remove_replacement_note(const std::string& note);

// For the sweep of the class directory that holds the note, whose maker has ended; `entries` is
// the class's list, which the caller holds and writes back when this gives true. When the new
// record is listed and every record that it replaces still stands, the new one is marked deleted;
// when some are marked already, so are the others. The note goes once that is done; it stays,
// logged, when it cannot be.
bool settle_replacement(const std::string& note, file_list& entries);

}  // namespace pellar
