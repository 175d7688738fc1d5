// The names that the programs give the files they make beside those that they serve: spools, work
// files, data files of registrations and transfers, staged replacements, build temporaries, index
// files and locks. Each is made and recognised here alone, so that whoever removes what a killed
// program left takes what its maker makes and nothing else.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace pellar {

// "<directory>/<before><17-digit timestamp>.", to which a unique part is added: a spool file, and
// with "tmp" before it a parse program's work file.
std::string stamped_name_start(std::string_view directory, std::string_view before = {});
// "<17-digit timestamp>.<unique part>".
bool is_spool_file_name(std::string_view name);

// "<17-digit timestamp>.<unique part>.txt": a data file of a registration or a transfer.
std::string data_file_name(std::string_view stamp, std::string_view unique);
bool is_data_file_name(std::string_view name);

// "<data file>.replaces": the note of what a modification's new data file replaces.
std::string replacement_note_name(std::string_view data_file);
// The data file whose note `name` is.
std::optional<std::string_view> data_file_of_note(std::string_view name);

// "<file>.new.", to which a unique part is added: a staged replacement of the file. Moving it into
// place may leave it with ".old" after it.
std::string staged_name_start(std::string_view path);
bool is_staged_name(std::string_view name, std::string_view file);

// "<prefix>-<kind>-tmp.<unique part>.ndx": the sorted file of a build or a repack. Its unsorted
// lines, its workers' runs and the system sort's directory are named after it.
std::string build_file_name(std::string_view prefix, std::string_view kind,
                            std::string_view unique);
// The build's sorted file, when `name` is that file or one named after it.
std::optional<std::string_view> build_file_of(std::string_view name);

// "<prefix>-<kind>-%d.ndx", and a final name made from it, with a number for "%d".
std::string index_file_pattern(std::string_view prefix, std::string_view kind);
bool is_index_file_name(std::string_view name);

// ".<file>.lock", the dot lock of a file, and ".<file>.<process id>.lock", the temporary file of a
// taker. Their names alone do not tell the one from the other: the lock of "<file>.<digits>" has
// the shape of a taker's file.
std::string lock_file_name(std::string_view file);
std::string taker_file_name(std::string_view file, pid_t taker);
// The file whose lock `name` would be.
std::optional<std::string_view> locked_file_of(std::string_view name);
// The process id in the name of what may be a taker's file.
std::optional<pid_t> taker_in_name(std::string_view name);

}  // namespace pellar
