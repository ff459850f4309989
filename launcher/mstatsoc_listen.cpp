// The listener the status, monitor and control services share: one passive
// IPv6 socket that IPv4 clients reach too, bound with retries while the port
// is in use, and one connection thread per accepted client.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "mstatsoc.h"
#include "mstatsoc_int.h"
#include "vespthr.h"

using namespace mstatsoc;

namespace {

void LogError(const char* format, int value, int line) { LogNumber(4105, format, value, line); }

void DebugFor(const char* format, const char* name, int line, int error = 0) {
  char text[160];
  snprintf(text, sizeof text, format, name);
  Debug(line, text, error);
}

void SetReady(ServiceListener* service) {
  if (service->pReady != nullptr) __atomic_store_n(service->pReady, 1, __ATOMIC_RELEASE);
}

// The listener's end: the ready flag (for a listener that never bound) and
// its own count of service threads.
void* End(ServiceListener* service) {
  SetReady(service);
  LowerAdminThreads();
  return nullptr;
}

// The listeners in their accept loop (gListenLock): while a listener is
// listed, only it closes its listening socket; a release shuts the socket
// down instead, and the listener, woken, closes it on its way out.
pthread_mutex_t gListenLock = PTHREAD_MUTEX_INITIALIZER;
constexpr int kListeners = 3;
ServiceListener* gAccepting[kListeners];

void Publish(ServiceListener* service, int socket) {
  pthread_mutex_lock(&gListenLock);
  __atomic_store_n(service->pListenSocket, socket, __ATOMIC_RELEASE);
  for (ServiceListener*& entry : gAccepting)
    if (entry == nullptr) {
      entry = service;
      break;
    }
  pthread_mutex_unlock(&gListenLock);
}

// The listener leaves its accept loop, closing its socket when asked to.
void Withdraw(ServiceListener* service, bool closeSocket) {
  pthread_mutex_lock(&gListenLock);
  for (ServiceListener*& entry : gAccepting)
    if (entry == service) entry = nullptr;
  if (closeSocket) {
    int socket = __atomic_exchange_n(service->pListenSocket, -1, __ATOMIC_ACQ_REL);
    if (socket >= 0) close(socket);
  }
  pthread_mutex_unlock(&gListenLock);
}

void CloseListening(ServiceListener* service) { Withdraw(service, true); }

// A socket for one resolved address with the service's options.
int MakeSocket(ServiceListener* service, const addrinfo* address) {
  int socket = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
  if (socket < 0) {
    LogError("error %d", errno, __LINE__);
    return -1;
  }
  int off = 0;
  setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (service->bLinger) {
    linger option{1, 0};
    if (setsockopt(socket, SOL_SOCKET, SO_LINGER, &option, sizeof option) != 0)
      DebugFor("Error- %s(): Unable To Set Linger Option.", service->pszSockThread, __LINE__, errno);
  }
  int on = 1;
  if (setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    DebugFor("Error- %s(): Unable To Set Port Addr. Reuse Option.", service->pszSockThread, __LINE__, errno);
  return socket;
}

enum class Bind { kBound, kFailed, kStopped };

// Binds, retrying while the port is in use: at most 1 + LISTENER_BIND_RETRIES binds.
Bind BindWithRetries(ServiceListener* service, int socket, const addrinfo* address) {
  uint32_t attempts = 0;
  for (;;) {
    __atomic_store_n(&service->dwBindAttempts, ++attempts, __ATOMIC_RELEASE);
    if (bind(socket, address->ai_addr, address->ai_addrlen) == 0) return Bind::kBound;
    int error = errno;
    if (error == EADDRINUSE && __atomic_load_n(&gnStopLauncher, __ATOMIC_ACQUIRE) == 1) return Bind::kStopped;
    if (error != EADDRINUSE || attempts > LISTENER_BIND_RETRIES) {
      DebugFor("SOCKET: %s(); bind failed", service->pszListener, __LINE__, error);
      LogError("error %d", error, __LINE__);
      return Bind::kFailed;
    }
    SleepMs(service->dwBindRetryMs);
  }
}

// Starts the connection thread of one accepted client, counted before it
// runs; false (the descriptor closed and its copy freed) when it cannot.
bool StartConnection(ServiceListener* service, int client) {
  int* argument = static_cast<int*>(malloc(sizeof(int)));
  if (argument != nullptr) {
    *argument = client;
    if (StartServiceThread(service->pszConnectionName, service->lpfnConnection, argument, THREAD_PRIORITY_SERVICE,
                           service->pConnectionTid) == 0)
      return true;
  }
  Debug(__LINE__, service->pszCreateFailure);
  free(argument);
  close(client);
  return false;
}

void* AcceptLoop(ServiceListener* service, int socket) {
  for (;;) {
    if (listen(socket, LISTENER_BACKLOG) != 0) {
      LogError("error %d", errno, __LINE__);
      CloseListening(service);
      return End(service);
    }
    if (FinalStop()) {
      CloseListening(service);
      return End(service);
    }
    if (vespReadyToRead(socket, 0) != 0) {
      Withdraw(service, false);  // the release at exit closes it
      if (__atomic_load_n(&gnStopLauncher, __ATOMIC_ACQUIRE) == 1) return End(service);
      LogError("error %d", errno, __LINE__);
      DebugFor("Error: %s()- Failed Select.", service->pszListener, __LINE__);
      return End(service);
    }
    int client = accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // A client that left before it was accepted, or a signal: the next one.
      if (errno == ECONNABORTED || errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      LogError("error %d", errno, __LINE__);
      CloseListening(service);
      return End(service);
    }
    LogNumber(2130, "socket %d", client, __LINE__);
    if (!StartConnection(service, client)) {
      Withdraw(service, false);
      return End(service);
    }
  }
}

}  // namespace

extern "C" {

void ReleaseListeningSocket(int* place) {
  pthread_mutex_lock(&gListenLock);
  bool accepting = false;
  for (ServiceListener* entry : gAccepting)
    if (entry != nullptr && entry->pListenSocket == place) accepting = true;
  int socket = __atomic_load_n(place, __ATOMIC_ACQUIRE);
  if (socket >= 0) {
    if (accepting) {
      shutdown(socket, SHUT_RDWR);
    } else {
      __atomic_store_n(place, -1, __ATOMIC_RELEASE);
      close(socket);
    }
  }
  pthread_mutex_unlock(&gListenLock);
}

void* VespServiceListener(ServiceListener* service) {
  // Wired in with the fault handlers: vespRegSigHandlers().
  initThreadSpecificData(&gpnTsd);
  if (service->lpfnPrepare != nullptr) service->lpfnPrepare();
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  char port[8];
  snprintf(port, sizeof port, "%u", static_cast<unsigned>(ntohs(*service->pPort)));
  addrinfo* addresses = nullptr;
  if (getaddrinfo(pNetName, port, &hints, &addresses) != 0) return End(service);
  int bound = -1;
  for (const addrinfo* a = addresses; a != nullptr && bound < 0; a = a->ai_next) {
    int socket = MakeSocket(service, a);
    if (socket < 0) continue;
    Bind result = BindWithRetries(service, socket, a);
    if (result == Bind::kBound) {
      bound = socket;
      break;
    }
    close(socket);
    if (result == Bind::kStopped) {
      freeaddrinfo(addresses);
      return End(service);
    }
  }
  freeaddrinfo(addresses);
  if (bound < 0) return End(service);
  Publish(service, bound);
  SetReady(service);
  return AcceptLoop(service, bound);
}

}  // extern "C"
