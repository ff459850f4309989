// Loopback clients for tests of the launcher's TCP services: connecting,
// reading a whole record within a bounded time, telling that nothing
// arrives, and the big-endian words and length-framed packets the services
// speak.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace vesptest {

// Reads exactly n bytes within about timeoutMs; false on end, error or time-out.
inline bool ReadAll(int fd, void* buffer, size_t n, int timeoutMs = 5000) {
  auto* p = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  for (int rounds = 0; got < n && rounds < timeoutMs / 10; ++rounds) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 10) <= 0) continue;
    ssize_t r = recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
    rounds = 0;
  }
  return got == n;
}

// Big-endian words of the services' records.
inline uint32_t Get32(const uint8_t* at) {
  uint32_t v;
  memcpy(&v, at, 4);
  return ntohl(v);
}
inline uint16_t Get16(const uint8_t* at) {
  uint16_t v;
  memcpy(&v, at, 2);
  return ntohs(v);
}

// The words in network byte order.
inline std::string Words(std::initializer_list<uint32_t> words) {
  std::string out;
  for (uint32_t w : words) {
    const uint32_t net = htonl(w);
    out.append(reinterpret_cast<const char*>(&net), 4);
  }
  return out;
}

// A status request: its length word, the code and the body words.
inline std::string StatusRequest(uint32_t code, std::initializer_list<uint32_t> body = {}) {
  const std::string words = Words({code}) + Words(body);
  return Words({static_cast<uint32_t>(words.size() + 4)}) + words;
}

// One status packet (its first word is its length); empty on end, error or
// time-out.
inline std::vector<uint8_t> ReadPacket(int fd, int timeoutMs = 5000) {
  std::vector<uint8_t> packet(4);
  if (!ReadAll(fd, packet.data(), 4, timeoutMs)) return {};
  const uint32_t length = Get32(packet.data());
  if (length < 4 || length > (1u << 24)) return {};
  packet.resize(length);
  if (length > 4 && !ReadAll(fd, packet.data() + 4, length - 4, timeoutMs)) return {};
  return packet;
}

// True when nothing at all arrives within waitMs.
inline bool Silent(int fd, int waitMs) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, waitMs) == 0;
}

// A TCP client of the IPv6 loopback address; -1 when it cannot connect.
inline int ConnectLoopback(uint16_t port) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Polls the condition every 10 ms, at most timeoutMs.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 5000) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    if (condition()) return true;
    usleep(10000);
  }
  return condition();
}

// A loopback port that nothing listens on now (the kernel's pick, released
// again for the server under test to bind); 0 if none could be had.
inline uint16_t FreePort() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t length = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin6_port);
  close(fd);
  return port;
}

}  // namespace vesptest
