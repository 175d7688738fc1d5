// What the database costs as registrations pile up unrepacked, and what an indexer that logs much
// holds in memory. Each prints rows of the benchmark's table.
#pragma once

#include <string>

namespace pellar::bench {

// Adds registrations `from` to `to`, each with a data file and index files of its own, in one
// update of the network class's list.
void add_unrepacked(const std::string& site, long from, long to);

// Indexing a site whose records are full of lines without a colon, beside the same site without
// them. Memory counts files that live in memory too, such as a memfd.
void measure_logging_indexer(const std::string& directory, long records);

// An ADD, held and on a new connection, and queries on a new connection, among ever more
// registrations that nobody has repacked; then the same queries after pellar_repack -m, and again
// after a whole pellar_repack that follows it.
void measure_unrepacked(const std::string& directory, long records);

}  // namespace pellar::bench
