#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "link/udp_listener.h"
#include "log/Log.h"

MUDPListenerSocket::MUDPListenerSocket(int requestedPort, uint32_t ip) {
  if (requestedPort < 0) return;  // no endpoint: frames are fed by hand
  const platform::Ipv4Address local{ip, static_cast<uint16_t>(requestedPort)};
  const std::string where = (ip == 0 ? std::string("every address") : platform::DottedQuad(ip)) +
                            ", UDP port " + std::to_string(requestedPort);
  if (!sock.Create() || !sock.BindTo(local)) {
    bindError_ = sock.LastError();
    sock.Close();
    LogPrintf(LogSeverity::kError, "[Socket] Cannot listen on %s: %s", where.c_str(),
              std::strerror(bindError_));
    return;
  }
  port = sock.LocalPort();
  open_ = true;
  if (!sock.SetReceiveBufferSize(kSocketReceiveBuffer)) {
    LogPrintf(LogSeverity::kWarning, "[Socket] Cannot enlarge the receive buffer: %s",
              std::strerror(sock.LastError()));
  }
  if (ip == 0) {
    LogPrintf("[Socket] Listening on UDP port %d.", port);
  } else {
    LogPrintf("[Socket] Listening on UDP port %d of %s.", port, platform::DottedQuad(ip).c_str());
  }
}

MUDPListenerSocket::~MUDPListenerSocket() { Close(); }

void MUDPListenerSocket::StartReceiving() {
  if (!open_ || threadStarted_) return;
  packetCount.store(0, std::memory_order_relaxed);
  stopRequested = false;
  threadStarted_ = true;
  thread = std::thread([this] {
    ReceiveLoop();
    std::lock_guard<std::mutex> lock(exitLock_);
    threadEnded_ = true;
    exitSignal_.notify_all();
  });
}

uint64_t MUDPListenerSocket::GetPacketCount() {
  return packetCount.load(std::memory_order_relaxed);
}

int MUDPListenerSocket::SendDatagram(const uint8_t* data, int length,
                                     const platform::Ipv4Address& to) {
  if (!sock.IsOpen()) return -1;
  return sock.SendTo(data, length, to);
}

int MUDPListenerSocket::SendDatagrams(const platform::UdpEndpoint::Outgoing* datagrams,
                                      int count) {
  if (sock.IsOpen()) return sock.SendBatch(datagrams, count);
  int sent = 0;
  while (sent < count) {
    const platform::UdpEndpoint::Outgoing& out = datagrams[sent];
    if (SendDatagram(out.data, out.length, out.to) != out.length) break;
    ++sent;
  }
  return sent;
}

void MUDPListenerSocket::ReceiveLoop() {
  LogLine("[Socket] Thread started. UDP-Rx.");
  std::vector<platform::UdpEndpoint::Datagram> batch(kBatchSize);
  while (!stopRequested.load()) {
    // Waiting and receiving in one call: under load, one call brings in
    // every datagram that is already waiting.
    const int count = sock.ReceiveBatch(batch.data(), kBatchSize, 1000);
    if (count < 0) {
      const int error = sock.LastError();
      if (error == EAGAIN) {
        allowFrom_.Tick();
        OnIdle();  // a second without a datagram
        continue;
      }
      if (error == EINTR) continue;
      packetCount.fetch_add(1, std::memory_order_relaxed);
      stopRequested = true;  // fatal: the thread ends, the socket stays open
      return;
    }
    BeginBatch();
    for (int i = 0; i < count; ++i) {
      const platform::UdpEndpoint::Datagram& datagram = batch[static_cast<size_t>(i)];
      // An empty datagram carries no frame (Close sends one).
      if (datagram.length == 0) continue;
      packetCount.fetch_add(1, std::memory_order_relaxed);
      if (datagram.length > kMaxDatagram || !datagram.fromIpv4 ||
          !allowFrom_.Admit(datagram.from.ip)) {
        continue;
      }
      // Bytes of an earlier (longer) datagram must never show through a
      // short one, so the used part of the buffer is cleared first.
      std::memset(rxBuffer, 0, static_cast<size_t>(previousLength_));
      std::memcpy(rxBuffer, datagram.bytes, static_cast<size_t>(datagram.length));
      rxLength = previousLength_ = datagram.length;
      fromAddress = datagram.from;
      OnDatagram();
    }
    EndBatch();
  }
}

void MUDPListenerSocket::Close() {
  if (!stopRequested.exchange(true)) {
    sock.Nudge();
    std::unique_lock<std::mutex> lock(exitLock_);
    exitSignal_.wait_for(lock, std::chrono::milliseconds(500), [this] { return threadEnded_; });
    lock.unlock();
    LogLine("[Socket] Thread terminated.");
  }
  // The thread holds no lock at its exit point; joining makes sure it no
  // longer touches this object before the socket and buffers go away.
  if (thread.joinable()) thread.join();
  if (open_.exchange(false)) sock.Close();
}
