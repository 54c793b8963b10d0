// The ram buffers of a job: a chain of 500-byte buffers holding a listing or
// report to send, or data received and not yet written out. The chain owns
// its buffers; appending a buffer and reading the next text byte take
// constant time (cursors, no walk from the first buffer). A chain never
// grows beyond its memory budget: a listing of a huge directory fails as
// out of memory instead of exhausting the host.
//
// Two conventions share the buffers (fileservices/ramfile.h uses them):
// - text source: each buffer's text is a NUL-terminated string; the whole
//   content ends with one RAMFILE_END byte after its last character;
// - received data: raw bytes counted in count, the buffer's last counted
//   byte being a terminator that is never written out.
// Current engine's thread only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

inline constexpr int RAMBUFFER_TEXT_SIZE = 500;
inline constexpr int RAMFILE_END = 0xFF;  // end of a text source
// What one chain may hold at most: far more than any real listing (a
// directory of 100,000 entries takes about 8 MB), far less than the host.
inline constexpr size_t kRamChainMemoryBudget = size_t{64} << 20;
// What all chains of the process hold together at most, whatever the nodes
// ask for: several huge listings at once fail as out of memory one by one
// instead of adding up beyond the host.
inline constexpr size_t kRamChainsProcessBudget = size_t{256} << 20;

class RamChain;

// Produces the text of a chain piece by piece while it is read: a listing
// that streams, its first block out before its last entry has been looked
// at. Owned by its chain. Current engine's thread only.
class RamTextSource {
 public:
  virtual ~RamTextSource() = default;
  // Appends the next piece of text to chain, and the end mark after the
  // last (Done() from then on). False after a failure it has reported: the
  // text then ends where it stands.
  virtual bool Produce(RamChain& chain) = 0;
  virtual bool Done() const = 0;
};

struct RamBuffer {
  RamBuffer() : read(text), write(text) {}
  RamBuffer(const RamBuffer&) = delete;
  RamBuffer& operator=(const RamBuffer&) = delete;

  uint8_t* read;      // next text byte to hand out (text source)
  uint8_t* write;     // where the next received byte goes
  int32_t count = 0;  // bytes stored by the receive side, terminator included
  uint8_t text[RAMBUFFER_TEXT_SIZE] = {};
};

class RamChain {
 public:
  RamChain() = default;
  RamChain(const RamChain&) = delete;
  RamChain& operator=(const RamChain&) = delete;

  bool Empty() const { return buffers_.empty(); }
  size_t BufferCount() const { return buffers_.size(); }
  // REQUIRES: !Empty().
  RamBuffer& First() { return *buffers_.front(); }
  RamBuffer& Last() { return *buffers_.back(); }

  // A zero-filled buffer with both cursors at the start of its text,
  // appended at the end; null when memory is out or the budget would be
  // passed (nothing logged).
  RamBuffer* Append();

  // The budget in bytes, kept by Clear; at least one buffer is always
  // allowed.
  void SetMemoryBudget(size_t bytes) {
    budgetBuffers_ = std::max<size_t>(1, bytes / sizeof(RamBuffer));
  }

  // Frees every buffer.
  void Clear();
  ~RamChain() { Clear(); }

  // Bytes in the buffers of every chain of the process, and the most they
  // may hold together (kRamChainsProcessBudget unless set). Any thread.
  static size_t ProcessBytes();
  static void SetProcessBudget(size_t bytes);

  // The next byte of a text source, or RAMFILE_END once it has ended. At
  // the end of the text produced so far it lets the source produce more.
  int ReadTextByte();

  // Makes source produce the rest of the text, while it is read; the chain
  // owns it until it is done, fails, or the chain is cleared.
  void SetSource(std::unique_ptr<RamTextSource> source);
  bool Streaming() const { return source_ != nullptr; }
  // True when the text still has to grow before bytes of it wait unread.
  bool NeedsText(size_t bytes) const { return source_ != nullptr && TextAhead() < bytes; }
  // Lets the source produce, at most pieces times, until bytes of text wait
  // unread or the text has ended. False when the source failed (it has
  // reported why); the chain then streams no more.
  bool FillAhead(size_t bytes, size_t pieces = SIZE_MAX);
  // Chains of the process whose source has text left to produce. Any thread.
  static size_t StreamingChains();

  // Buffer steps taken by ReadTextByte so far: one per buffer it leaves,
  // however many bytes were read (what keeps reading linear).
  size_t ReadSteps() const { return readSteps_; }

  template <typename Fn>
  void ForEach(Fn fn) {
    for (auto& buffer : buffers_) fn(*buffer);
  }

 private:
  // Unread text of a text source.
  size_t TextAhead() const;
  void EndSource();

  std::vector<std::unique_ptr<RamBuffer>> buffers_;
  std::unique_ptr<RamTextSource> source_;
  // Text of a text source in the buffers before the last (which alone ever
  // gains text), and text handed out by ReadTextByte: what waits unread is
  // known without counting it again.
  size_t closedText_ = 0;
  size_t readText_ = 0;
  size_t readIndex_ = 0;  // buffers before it have been read to their end
  size_t readSteps_ = 0;
  size_t budgetBuffers_ = kRamChainMemoryBudget / sizeof(RamBuffer);
};
