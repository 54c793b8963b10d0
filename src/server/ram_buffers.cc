#include "server/ram_buffers.h"

#include <new>

RamBuffer* RamChain::Append() {
  if (buffers_.size() >= budgetBuffers_) return nullptr;
  try {
    buffers_.push_back(std::make_unique<RamBuffer>());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return buffers_.back().get();
}

void RamChain::Clear() {
  buffers_.clear();
  readIndex_ = 0;
}

int RamChain::ReadTextByte() {
  while (readIndex_ < buffers_.size()) {
    RamBuffer& buffer = *buffers_[readIndex_];
    // A cursor at the end of the text counts as the buffer's terminator.
    if (buffer.read < buffer.text + RAMBUFFER_TEXT_SIZE) {
      const uint8_t c = *buffer.read;
      if (c == RAMFILE_END) return RAMFILE_END;
      if (c != 0) {
        ++buffer.read;
        return c;
      }
    }
    // This buffer's text is over: the content goes on in the next one. The
    // whole text is built before the first byte is read, so a buffer once
    // left never gains text again.
    ++readIndex_;
    ++readSteps_;
  }
  return RAMFILE_END;
}
