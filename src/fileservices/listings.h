// Directory listings, built completely as text in the job's ramfile and sent
// by the block transfer. Worker thread only. Each returns 0, or -1 after an
// error record was sent.
#pragma once

struct Auftrag;

// Device header with the free space, then the short listing of host_path.
int DIR_O_in(Auftrag* job);
// Long listing of host_path, names prefixed with the node-side prefix.
int find_O_in(Auftrag* job);
// Long listing of host_path and, in pre-order, of every directory below it.
int find_a_in(Auftrag* job);
