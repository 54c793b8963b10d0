// The metrics endpoint in this process: a client that connects and then
// sends nothing, or half a request, must not keep a scraper from its answer.
#include "daemon/metrics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "server/Ruvevivad.h"

namespace lodexd {
namespace {

// Well under the 30 s a worker held by an idle client would take to free
// itself with the HTTP library's default request time-out, and generous for
// a loaded machine.
constexpr int kScrapeTimeoutSeconds = 15;

// A TCP connection to 127.0.0.1:port, reads and writes waiting at most
// kScrapeTimeoutSeconds; -1 when it cannot be made.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout{kScrapeTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// GET /metrics over a new connection, read until the server closes it (no
// keep-alive): the whole answer, or what came before the time-out.
std::string Scrape(int port) {
  const int fd = Connect(port);
  if (fd < 0) return "cannot connect";
  std::string answer;
  if (SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
    if (n < 0) answer += "\n(no end of the answer: " + std::string(std::strerror(errno)) + ")";
  }
  ::close(fd);
  return answer;
}

TEST(MetricsEndpointTest, ClientsThatSendNothingDoNotKeepAScrapeWaiting) {
  MRUVEvivad server(0);
  MetricsEndpoint endpoint;
  std::string error;
  ASSERT_TRUE(endpoint.Start(server, "127.0.0.1:0", &error)) << error;
  const int port = endpoint.Port();
  ASSERT_GT(port, 0);

  const struct {
    const char* client;
    std::string sends;
  } kCases[] = {
      {"sends nothing", ""},
      {"sends half a request", "GET /metr"},
  };
  // Each client stays connected while the next ones and their scrapes come.
  std::vector<int> holding;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.client);
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    holding.push_back(fd);
    ASSERT_TRUE(SendAll(fd, c.sends));
    const std::string answer = Scrape(port);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("\nlodex_build_info{version=\"" LODEX_VERSION "\"} 1"),
              std::string::npos)
        << answer.substr(0, 200);
  }
  for (const int fd : holding) ::close(fd);
  endpoint.Stop();
}

}  // namespace
}  // namespace lodexd
