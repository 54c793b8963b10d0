/*
 * Keeps a job's ramfile. get_fstr extends a buffer chain, AppendReceived stores incoming block
 * data, CloseReceived ends it, and WriteRamfile copies it to the job's host file. Each filled
 * receive buffer gets a counted NUL after its RAMBUFFER_RECEIVE_DATA bytes, and the last buffer
 * gets a counted end mark; WriteRamfile leaves that last counted byte out of every buffer.
 */
#include "fileservices/ramfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "server/engine.h"
#include "server/jobs.h"

RamBuffer* get_fstr(RamChain& chain) {
  RamBuffer* buffer = chain.Append();
  if (!buffer) LogErrorf("get_fstr:%s.", "MEMORY OVERFLOW.");
  return buffer;
}

namespace {
void PutReceived(RamBuffer& buffer, uint8_t c) {
  *buffer.write++ = c;
  ++buffer.count;
}
}  // namespace

bool AppendReceived(Auftrag* job, const uint8_t* data, int length) {
  RamChain& chain = job->ramfile;
  if (chain.Empty() && !chain.Append()) return false;
  RamBuffer* buffer = &chain.Last();
  // Copied a stretch at a time: every byte of a write passes here.
  while (length > 0) {
    // A buffer left full by a failed get_fstr takes nothing more.
    if (buffer->count >= RAMBUFFER_RECEIVE_DATA) return false;
    // Example: a buffer holding 400 bytes and a 200-byte block; 96 bytes fill it, the NUL makes
    // count 497, and a new buffer takes the other 104.
    const int n = std::min(length, RAMBUFFER_RECEIVE_DATA - buffer->count);
    std::memcpy(buffer->write, data, static_cast<size_t>(n));
    buffer->write += n;
    buffer->count += n;
    data += n;
    length -= n;
    if (buffer->count == RAMBUFFER_RECEIVE_DATA) {
      PutReceived(*buffer, 0);
      buffer = get_fstr(chain);
      if (!buffer) return false;
    }
  }
  return true;
}

void CloseReceived(Auftrag* job) {
  if (!job->ramfile.Empty()) PutReceived(job->ramfile.Last(), RAMFILE_END);
}

int WriteRamfile(Auftrag* job) {
  if (!job->stream.IsHostFile()) return 0;
  FILE* file = job->stream.HostFile();
  int error = 0;
  job->ramfile.ForEach([&](RamBuffer& buffer) {
    // A buffer with count 1 holds only its closing byte; after the first error nothing more is
    // written.
    if (error != 0 || buffer.count <= 1) return;
    const size_t n = static_cast<size_t>(buffer.count - 1);
    errno = 0;
    if (std::fwrite(buffer.text, 1, n, file) != n) error = errno != 0 ? errno : EIO;
  });
  return error;
}
