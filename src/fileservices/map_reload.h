// A new path map applied to the jobs running under the old one: a write may
// go on only while its row still lets nodes write there. Current engine's
// thread only.
#pragma once

struct PathMapEntry;

// Ends every write (a job whose node sends a file, or that holds a file
// open to create, update or append it) whose node path the new map (first
// entry: map) no longer translates to the same host file through a row
// that lets nodes write: its row removed or made read-only, a read-only
// row above taking it, or a changed prefix leading it to another file. The
// job's partial work is dropped, as for any end without success, and the
// log names the job's row. Reads, and writes whose node path still leads
// where it led through a writable row, go on.
void EndWritesTheMapNoLongerAllows(const PathMapEntry* map);
