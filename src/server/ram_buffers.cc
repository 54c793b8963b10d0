#include "server/ram_buffers.h"

#include <atomic>
#include <new>

namespace {
// Buffers held by all chains; chains live on engine threads, one per server.
std::atomic<size_t> g_processBuffers{0};
std::atomic<size_t> g_processBufferBudget{kRamChainsProcessBudget / sizeof(RamBuffer)};
}  // namespace

RamBuffer* RamChain::Append() {
  if (buffers_.size() >= budgetBuffers_) return nullptr;
  if (g_processBuffers.fetch_add(1, std::memory_order_relaxed) >=
      g_processBufferBudget.load(std::memory_order_relaxed)) {
    g_processBuffers.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  try {
    buffers_.push_back(std::make_unique<RamBuffer>());
  } catch (const std::bad_alloc&) {
    g_processBuffers.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  return buffers_.back().get();
}

void RamChain::Clear() {
  g_processBuffers.fetch_sub(buffers_.size(), std::memory_order_relaxed);
  buffers_.clear();
  readIndex_ = 0;
}

size_t RamChain::ProcessBytes() {
  return g_processBuffers.load(std::memory_order_relaxed) * sizeof(RamBuffer);
}

void RamChain::SetProcessBudget(size_t bytes) {
  g_processBufferBudget.store(bytes / sizeof(RamBuffer), std::memory_order_relaxed);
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
