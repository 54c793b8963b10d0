#include "server/ram_buffers.h"

#include <atomic>
#include <cstring>
#include <new>

namespace {
// Buffers held by all chains; chains live on engine threads, one per server.
std::atomic<size_t> g_processBuffers{0};
std::atomic<size_t> g_processBufferBudget{kRamChainsProcessBudget / sizeof(RamBuffer)};
std::atomic<size_t> g_streamingChains{0};
}  // namespace

RamBuffer* RamChain::Append() {
  if (buffers_.size() >= budgetBuffers_) return nullptr;
  if (g_processBuffers.fetch_add(1, std::memory_order_relaxed) >=
      g_processBufferBudget.load(std::memory_order_relaxed)) {
    g_processBuffers.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  try {
    const size_t closing =
        buffers_.empty() ? 0
                         : strnlen(reinterpret_cast<const char*>(buffers_.back()->text),
                                   RAMBUFFER_TEXT_SIZE);
    buffers_.push_back(std::make_unique<RamBuffer>());
    closedText_ += closing;
  } catch (const std::bad_alloc&) {
    g_processBuffers.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  return buffers_.back().get();
}

void RamChain::Clear() {
  EndSource();
  g_processBuffers.fetch_sub(buffers_.size(), std::memory_order_relaxed);
  buffers_.clear();
  readIndex_ = 0;
  closedText_ = 0;
  readText_ = 0;
}

void RamChain::SetSource(std::unique_ptr<RamTextSource> source) {
  EndSource();
  if (!source) return;
  source_ = std::move(source);
  g_streamingChains.fetch_add(1, std::memory_order_relaxed);
}

void RamChain::EndSource() {
  if (!source_) return;
  source_.reset();
  g_streamingChains.fetch_sub(1, std::memory_order_relaxed);
}

size_t RamChain::StreamingChains() { return g_streamingChains.load(std::memory_order_relaxed); }

size_t RamChain::TextAhead() const {
  if (buffers_.empty()) return 0;
  const size_t last =
      strnlen(reinterpret_cast<const char*>(buffers_.back()->text), RAMBUFFER_TEXT_SIZE);
  return closedText_ + last - readText_;
}

bool RamChain::FillAhead(size_t bytes, size_t pieces) {
  for (; source_ && pieces > 0 && TextAhead() < bytes; --pieces) {
    if (!source_->Produce(*this)) {
      EndSource();
      return false;
    }
    // Done, the source lets go of what it holds (open directories).
    if (source_->Done()) EndSource();
  }
  return true;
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
        ++readText_;
        return c;
      }
    }
    // The text produced so far ends here: the source adds to this buffer
    // or starts the next.
    if (readIndex_ + 1 == buffers_.size() && source_) {
      if (!FillAhead(1)) return RAMFILE_END;
      if (TextAhead() > 0) continue;
    }
    // This buffer's text is over: the content goes on in the next one. Only
    // the last buffer ever gains text, so a buffer once left never does.
    ++readIndex_;
    ++readSteps_;
  }
  return RAMFILE_END;
}
