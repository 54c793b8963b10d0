// A new path map applied to the jobs running under the old one: a write may
// go on only while its row still lets nodes write there. Current engine's
// thread only.
#pragma once

struct PathMapEntry;

// Ends every write (a job whose node sends a file, or that holds a file
// open to create, update or append it) whose path map row the new map
// (first entry: map) no longer holds, or holds read-only: a row with the
// job's node and host prefixes, wherever it stands now. The job's partial
// work is dropped, as for any end without success, and the log names the
// row. Reads, and writes whose row still lets nodes write, go on.
void EndWritesTheMapNoLongerAllows(const PathMapEntry* map);
