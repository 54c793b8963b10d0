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
  if (ip == 0) {
    LogPrintf("[Socket] Listening on UDP port %d.", port);
  } else {
    LogPrintf("[Socket] Listening on UDP port %d of %s.", port, platform::DottedQuad(ip).c_str());
  }
}

MUDPListenerSocket::~MUDPListenerSocket() { Close(); }

void MUDPListenerSocket::StartReceiving() {
  if (!open_ || threadStarted_) return;
  {
    std::lock_guard<std::mutex> lock(countLock);
    packetCount = 0;
  }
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
  std::lock_guard<std::mutex> lock(countLock);
  return packetCount;
}

int MUDPListenerSocket::SendDatagram(const uint8_t* data, int length,
                                     const platform::Ipv4Address& to) {
  if (!sock.IsOpen()) return -1;
  return sock.SendTo(data, length, to);
}

void MUDPListenerSocket::ReceiveLoop() {
  using platform::UdpEndpoint;
  LogLine("[Socket] Thread started. UDP-Rx.");
  while (!stopRequested.load()) {
    // Bytes of an earlier (longer) datagram must never show through a short
    // one, so the used part of the buffer is cleared first.
    std::memset(rxBuffer, 0, static_cast<size_t>(previousLength_));
    bool fromIpv4 = false;
    // Waiting and receiving in one call: a datagram costs one system call.
    rxLength = sock.ReceiveWithin(rxBuffer, kReceiveBufferSize - 1, 1000, &fromAddress, &fromIpv4);
    previousLength_ = rxLength > 0 ? rxLength : 0;
    if (rxLength < 0) {
      const int error = sock.LastError();
      if (error == EAGAIN) {
        allowFrom_.Tick();
        OnIdle();  // a second without a datagram
        continue;
      }
      if (error == EINTR) continue;
    }
    if (rxLength == 0) continue;  // an empty datagram carries no frame (Close sends one)
    {
      std::lock_guard<std::mutex> lock(countLock);
      ++packetCount;
    }
    if (rxLength < 0) {
      stopRequested = true;  // fatal: the thread ends, the socket stays open
      return;
    }
    if (rxLength <= kMaxDatagram && fromIpv4 && allowFrom_.Admit(fromAddress.ip)) OnDatagram();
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
