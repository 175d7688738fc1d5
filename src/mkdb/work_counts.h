// Counts of the steps that make a change or a search costly, for those who count the work: they
// show what an operation did without timing it.
#pragma once

namespace pellar {

struct mkdb_work_counts {
  long list_parses = 0;       // master file lists read and parsed
  long kept_file_checks = 0;  // files kept from one request to the next, looked at again
  long sweeps = 0;            // readings of a class directory for what ended programs left
  long record_reads = 0;      // records read from data files
  long index_keys = 0;        // keys worked out of values, for index lines or checks
};

inline mkdb_work_counts mkdb_work;

}  // namespace pellar
