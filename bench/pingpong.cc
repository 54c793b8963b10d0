// pingpong: the stop-and-wait limit of this machine. Two processes on
// loopback bounce a 276-byte request (a DATA frame's size) and a 22-byte
// answer (a DACK's) over blocking UDP sockets, one exchange at a time.
//
//   pingpong [--as-link] [SECONDS]      (default 3 s)
//   pingpong --serve                     (the echo alone, until killed)
//
// --as-link sends and waits the way the server and lodex-node do: every
// datagram addressed on its own (sendto/recvfrom on an unconnected socket,
// a route lookup each), and the receive call waiting with a time-out on the
// socket (SO_RCVTIMEO, a timer armed for every wait).
//
// Prints "pingpong: N round trips in S s: R round trips/s", then the
// processor time the echo process spent per round trip (warm-up included):
// "echo: U us of processor time per round trip".
//
// --serve binds a free port on loopback, prints "port N" and answers every
// datagram with 22 bytes until it is killed: the echo server of the plant
// benchmark (bench/plant.sh), whose processor time the script reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kRequestLength = 276;
constexpr int kAnswerLength = 22;
constexpr int kWarmUp = 2000;  // exchanges before the clock starts
constexpr int kClockCheckEvery = 256;

constexpr int kTimeoutMs = 1000;

bool g_asLink = false;

// With --as-link, receive calls wait at most kTimeoutMs.
bool SetTimeout(int fd) {
  if (!g_asLink) return true;
  timeval timeout{};
  timeout.tv_sec = kTimeoutMs / 1000;
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

int BoundSocket(sockaddr_in* address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  std::memset(address, 0, sizeof *address);
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof *address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(address), sizeof *address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Answers every request with 22 bytes until an empty datagram comes.
[[noreturn]] void Echo(int fd) {
  unsigned char buffer[2048] = {};
  sockaddr_in from{};
  for (;;) {
    socklen_t length = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n <= 0) ::_exit(0);
    ::sendto(fd, buffer, kAnswerLength, 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  if (arg < argc && std::strcmp(argv[arg], "--serve") == 0) {
    sockaddr_in address{};
    const int fd = BoundSocket(&address);
    if (fd < 0) {
      std::perror("pingpong: socket");
      return 1;
    }
    // The server's receive room (MUDPListenerSocket::kSocketReceiveBuffer).
    const int room = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    std::printf("port %u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    std::fflush(stdout);
    Echo(fd);
  }
  if (arg < argc && std::strcmp(argv[arg], "--as-link") == 0) {
    g_asLink = true;
    ++arg;
  }
  const double seconds = arg < argc ? std::atof(argv[arg]) : 3.0;
  if (seconds <= 0 || seconds > 600) {
    std::fprintf(stderr, "usage: pingpong [--as-link] [SECONDS]\n");
    return 2;
  }
  sockaddr_in echoAddress{};
  sockaddr_in ownAddress{};
  const int echoFd = BoundSocket(&echoAddress);
  const int fd = BoundSocket(&ownAddress);
  if (echoFd < 0 || fd < 0 || !SetTimeout(echoFd) || !SetTimeout(fd)) {
    std::perror("pingpong: socket");
    return 1;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("pingpong: fork");
    return 1;
  }
  if (child == 0) {
    ::close(fd);
    Echo(echoFd);
  }
  ::close(echoFd);
  if (!g_asLink &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&echoAddress), sizeof echoAddress) != 0) {
    std::perror("pingpong: connect");
    return 1;
  }

  unsigned char request[kRequestLength];
  std::memset(request, 'R', sizeof request);
  unsigned char answer[2048];
  auto exchange = [&] {
    if (!g_asLink) {
      return ::send(fd, request, sizeof request, 0) == kRequestLength &&
             ::recv(fd, answer, sizeof answer, 0) == kAnswerLength;
    }
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    return ::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&echoAddress),
                    sizeof echoAddress) == kRequestLength &&
           ::recvfrom(fd, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from),
                      &fromLength) == kAnswerLength;
  };

  bool ok = true;
  for (int i = 0; i < kWarmUp && ok; ++i) ok = exchange();
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  long long count = 0;
  auto now = start;
  while (ok) {
    for (int i = 0; i < kClockCheckEvery && ok; ++i, ++count) ok = exchange();
    now = Clock::now();
    if (now >= end) break;
  }
  // An empty datagram ends the echo process.
  ::sendto(fd, request, 0, 0, reinterpret_cast<sockaddr*>(&echoAddress), sizeof echoAddress);
  ::waitpid(child, nullptr, 0);
  rusage echoUsage{};
  ::getrusage(RUSAGE_CHILDREN, &echoUsage);
  const double echoSeconds =
      static_cast<double>(echoUsage.ru_utime.tv_sec + echoUsage.ru_stime.tv_sec) +
      static_cast<double>(echoUsage.ru_utime.tv_usec + echoUsage.ru_stime.tv_usec) / 1e6;
  if (!ok) {
    std::perror("pingpong: exchange");
    return 1;
  }
  const double elapsed = std::chrono::duration<double>(now - start).count();
  std::printf("pingpong: %lld round trips in %.2f s: %.0f round trips/s\n", count, elapsed,
              static_cast<double>(count) / elapsed);
  std::printf("echo: %.3f us of processor time per round trip\n",
              echoSeconds * 1e6 / static_cast<double>(count + kWarmUp));
  return 0;
}
