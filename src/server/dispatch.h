// The worker's two entries into the engine: a received record is handled
// (station characters, dispatch by function code, purge), and ready jobs are
// pumped (their next records composed and sent, purge). Current engine's
// thread only.
#pragma once

#include <cstdint>

// Handles one received record (its byte 1 is the sending station): rewrites
// the station characters, dispatches, purges. linkEpoch: the sending
// station's link epoch (MPDVPeer::linkEpoch). True when the request made a
// job ready to send (only then has Pump something new to find).
bool HandleRequest(const uint8_t* record, uint32_t linkEpoch = 0);

// Composes and sends the records of every ready job, then purges. True
// when a ready job had to wait because its station's replies fill the link's
// queue: a later Pump may compose it without a request in between.
bool Pump();

// Lets listings that stream write ahead of what has been sent, one piece of
// a few entries per listing; for the worker when no record waits. True when
// some listing has more to write ahead (call again once records have been
// looked for). A listing that fails meanwhile answers with its error and ends.
bool AdvanceStreams();

// Dispatches the request buffer by its function code.
void Dispatch();
