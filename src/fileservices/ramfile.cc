#include "fileservices/ramfile.h"

#include <cerrno>
#include <cstdio>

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
  for (int i = 0; i < length; ++i) {
    PutReceived(*buffer, data[i]);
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
    if (error != 0 || buffer.count <= 1) return;
    const size_t n = static_cast<size_t>(buffer.count - 1);
    errno = 0;
    if (std::fwrite(buffer.text, 1, n, file) != n) error = errno != 0 ? errno : EIO;
  });
  return error;
}
