#include "fileservices/ramfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "fileservices/modes.h"
#include "server/engine.h"

RamBuffer* NewRamBuffer() {
  auto* buffer = static_cast<RamBuffer*>(std::calloc(1, sizeof(RamBuffer)));
  if (!buffer) return nullptr;
  buffer->read = buffer->text;
  buffer->write = buffer->text;
  return buffer;
}

RamBuffer* get_fstr(RamBuffer* first) {
  RamBuffer* buffer = NewRamBuffer();
  if (!buffer) {
    LogErrorf("get_fstr:%s.", "MEMORY OVERFLOW.");
    return nullptr;
  }
  if (first) {
    while (first->next) first = first->next;
    first->next = buffer;
  }
  return buffer;
}

RamBuffer* LastRamBuffer(Auftrag* job) {
  RamBuffer* buffer = job->ramfile;
  while (buffer && buffer->next) buffer = buffer->next;
  return buffer;
}

int ReadRamfileByte(Auftrag* job) {
  for (RamBuffer* buffer = job->ramfile; buffer; buffer = buffer->next) {
    // A cursor at the end of the text counts as the buffer's terminator.
    if (buffer->read >= buffer->text + RAMBUFFER_TEXT_SIZE) continue;
    const uint8_t c = *buffer->read;
    if (c == RAMFILE_END) return RAMFILE_END;
    if (c != 0) {
      ++buffer->read;
      return c;
    }
  }
  return RAMFILE_END;
}

namespace {
void PutReceived(RamBuffer* buffer, uint8_t c) {
  *buffer->write++ = c;
  ++buffer->count;
}
}  // namespace

bool AppendReceived(Auftrag* job, const uint8_t* data, int length) {
  if (!job->ramfile) {
    job->ramfile = NewRamBuffer();
    if (!job->ramfile) return false;
  }
  RamBuffer* buffer = LastRamBuffer(job);
  for (int i = 0; i < length; ++i) {
    PutReceived(buffer, data[i]);
    if (buffer->count == RAMBUFFER_RECEIVE_DATA) {
      PutReceived(buffer, 0);
      buffer = get_fstr(buffer);
      if (!buffer) return false;
    }
  }
  return true;
}

void CloseReceived(Auftrag* job) {
  if (RamBuffer* buffer = LastRamBuffer(job)) PutReceived(buffer, RAMFILE_END);
}

int WriteRamfile(Auftrag* job) {
  if (!job->stream || IsConsoleSink(job->stream)) return 0;
  for (RamBuffer* buffer = job->ramfile; buffer; buffer = buffer->next) {
    if (buffer->count <= 1) continue;
    const size_t n = static_cast<size_t>(buffer->count - 1);
    errno = 0;
    if (std::fwrite(buffer->text, 1, n, job->stream) != n) return errno ? errno : EIO;
  }
  return 0;
}

void FreeRamfile(Auftrag* job) {
  RamBuffer* buffer = job->ramfile;
  while (buffer) {
    RamBuffer* next = buffer->next;
    std::free(buffer);
    buffer = next;
  }
  job->ramfile = nullptr;
}
