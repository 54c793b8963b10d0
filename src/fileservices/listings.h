// Directory listings, as text in the job's ramfile sent by the block
// transfer. They stream: each reads and sorts the directory's names (the
// order needs nothing else) and returns; the entries' status is asked for,
// and their lines written, as the text is read (StreamListing), so the first
// block leaves before the directory has been looked at whole. Worker thread
// only. Each returns 0 with RAMFILE_SOURCE set, or -1 after an error record
// was sent. A failure while the listing streams (MEMORY OVERFLOW when the
// text passes the ramfile's budget, a directory of a walk that cannot be
// entered) is reported by StreamListing.
//
// Entries appear as the nodes' host lists them: "." and ".." first, then by
// name compared without regard to case (platform::HostDirectory), names in
// code page 1252. The text follows the ramfile's text-source convention:
// lines end with CR, the whole listing with 0xFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct Auftrag;

// Device header with the free space, then the short listing of host_path:
// three entries of 26 characters to a line, "." and ".." included.
int DIR_O_in(Auftrag* job);
// Long listing of host_path, one line per entry (not "." or ".."), names
// prefixed with the node-side prefix of node_path.
int find_O_in(Auftrag* job);
// Long listing of host_path and, in pre-order, of every directory below it.
// A directory is never entered twice on one descent: a link back up the
// tree is listed as an entry whose status could not be had.
int find_a_in(Auftrag* job);

// Lets the job's listing write its text, at most pieces pieces of a few
// entries each, until ahead bytes of it wait to be sent or it has ended
// (ahead SIZE_MAX: to its end). False after a failure, whose error record
// has been sent (for the request in the engine's request buffer) and logged;
// the job should then be ended. True at once for a job whose text is whole.
bool StreamListing(Auftrag* job, size_t ahead, size_t pieces = SIZE_MAX);

// The directory path a listing works on: host_path without one trailing
// "/" or "\\" when it is longer than three characters ("C:\" stays,
// "C:\DATA\" becomes "C:\DATA").
std::string PrepareListingPath(const char* hostPath);

// The part of a node name after its first "/" or "\\" ("/H0/DATA" gives
// "H0/DATA"); empty when the name has neither.
std::string NodeSidePrefix(const char* nodeName);
