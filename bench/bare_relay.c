// The least a SOCKS 5 relay can do per connection, as a floor for the connection benchmarks:
// one thread, one epoll set, no authentication, IPv4 CONNECT only. Each accepted client is
// answered the greeting, its request's address is dialed (non-blocking; a connect to this host
// usually completes within the call), the reply is sent once the connection is made, and the
// bytes are relayed with recv/send through a buffer; an end of stream is passed on with
// shutdown(2), and both sockets are closed once both directions have ended or one failed.
// Sockets are registered once, edge-triggered for reading and writing, and closed without
// being removed from the set first. With THREADS above 1, each thread has a listening socket of
// its own on the port (SO_REUSEPORT) and serves the connections it accepts, as a proxy with an
// event loop per processor does.
//
//   bare_relay PORT [THREADS]        (listens on 127.0.0.1:PORT until killed; THREADS 1)
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kBuffer = 16384 };

// A half of a connection: the socket and what it still has to receive from the other side.
struct Side {
  struct Conn* conn;
  int fd;
  int index;
  char* pending;  // bytes read from the other side that this socket did not take yet
  size_t pending_len;
  int ended;  // the other side's stream ended and this one's write side was shut down
};

struct Conn {
  struct Side sides[2];  // 0: the client, 1: the dialed server
  int stage;             // kGreeting, kRequest, kConnecting, kRelay
  char head[16];
  size_t head_len;
  int eof[2];
  int early;  // the client sent bytes before its reply (reported while connecting)
};

enum { kGreeting, kRequest, kConnecting, kRelay };

static __thread int epoll_fd;
// Stands for a side closed earlier in the same batch of events.
static struct Side closed_side = {.fd = -1};
static struct sockaddr_in listen_at;
static __thread char buffer[kBuffer];
static const unsigned char kReply[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};

static void Close(struct Conn* c) {
  for (int i = 0; i < 2; ++i) {
    if (c->sides[i].fd >= 0) close(c->sides[i].fd);
    free(c->sides[i].pending);
  }
  free(c);
}

static int Watch(struct Side* s) {
  struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, .data.ptr = s};
  return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, s->fd, &ev);
}

// Sends `len` bytes to `to`, keeping what it does not take; -1 on failure.
static int SendTo(struct Side* to, const char* p, size_t len) {
  if (to->pending_len == 0) {
    while (len > 0) {
      ssize_t n = send(to->fd, p, len, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN) break;
        if (errno == EINTR) continue;
        return -1;
      }
      p += n;
      len -= (size_t)n;
    }
  }
  if (len == 0) return 0;
  char* grown = realloc(to->pending, to->pending_len + len);
  if (grown == NULL) return -1;
  memcpy(grown + to->pending_len, p, len);
  to->pending = grown;
  to->pending_len += len;
  return 0;
}

// Writes what `to` still holds; -1 on failure.
static int Flush(struct Side* to) {
  size_t off = 0;
  while (off < to->pending_len) {
    ssize_t n = send(to->fd, to->pending + off, to->pending_len - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN) break;
      if (errno == EINTR) continue;
      return -1;
    }
    off += (size_t)n;
  }
  memmove(to->pending, to->pending + off, to->pending_len - off);
  to->pending_len -= off;
  return 0;
}

// Whether the connect on `fd` has finished: 1 made, 0 still going, -1 failed.
static int Connected(int fd) {
  struct tcp_info info;
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
      info.tcpi_state == TCP_ESTABLISHED) {
    return 1;
  }
  int err = 0;
  len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err != 0 ? -1 : 0;
}

// Moves what `from` holds to the other side; -1 when the connection is to be closed. A short
// read ends the turn (the socket is drained) unless `drain`: the peer may also have ended its
// stream, which the edge-triggered set reports only once.
static int Relay(struct Conn* c, int from, int drain) {
  struct Side* to = &c->sides[1 - from];
  if (to->pending_len > 0) return 0;  // the other side is not taking bytes: wait for it
  while (!c->eof[from]) {
    ssize_t n = recv(c->sides[from].fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EAGAIN) return 0;
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      c->eof[from] = 1;
      break;
    }
    if (SendTo(to, buffer, (size_t)n) != 0) return -1;
    if (to->pending_len > 0) return 0;
    if ((size_t)n < sizeof buffer && !drain) return 0;
  }
  if (c->eof[from] && !to->ended && to->pending_len == 0) {
    to->ended = 1;
    if (c->eof[1 - from]) return -1;  // both directions are over
    shutdown(to->fd, SHUT_WR);
  }
  return 0;
}

// The dialed connection is made: the client gets its reply, and what either side sent
// meanwhile moves (`server_events`: what the set reported of the dialed socket with it).
static int Made(struct Conn* c, unsigned server_events) {
  c->stage = kRelay;
  if (send(c->sides[0].fd, kReply, sizeof kReply, MSG_NOSIGNAL) != sizeof kReply) return -1;
  if (c->early && Relay(c, 0, 1) != 0) return -1;
  if ((server_events & (EPOLLIN | EPOLLRDHUP)) && Relay(c, 1, 1) != 0) return -1;
  return 0;
}

// The client's greeting and request; -1 when the connection is to be closed.
static int Handshake(struct Conn* c) {
  for (;;) {
    ssize_t n = recv(c->sides[0].fd, c->head + c->head_len, sizeof c->head - c->head_len, 0);
    if (n < 0) return errno == EAGAIN ? 0 : -1;
    if (n == 0) return -1;
    c->head_len += (size_t)n;
    if (c->stage == kGreeting) {
      if (c->head_len < 2 || c->head_len < 2u + (unsigned char)c->head[1]) continue;
      if (c->head[0] != 5) return -1;
      size_t used = 2u + (unsigned char)c->head[1];
      memmove(c->head, c->head + used, c->head_len - used);
      c->head_len -= used;
      static const char kChoice[2] = {5, 0};
      if (send(c->sides[0].fd, kChoice, 2, MSG_NOSIGNAL) != 2) return -1;
      c->stage = kRequest;
    }
    if (c->head_len < 10) continue;
    if (c->head[0] != 5 || c->head[1] != 1 || c->head[3] != 1 || c->head_len != 10) return -1;
    struct sockaddr_in to = {.sin_family = AF_INET};
    memcpy(&to.sin_addr, c->head + 4, 4);
    memcpy(&to.sin_port, c->head + 8, 2);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    c->sides[1].fd = fd;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, (struct sockaddr*)&to, sizeof to) != 0 && errno != EINPROGRESS) return -1;
    c->stage = kConnecting;
    if (Watch(&c->sides[1]) != 0) return -1;
    return Connected(fd) > 0 ? Made(c, 0) : 0;
  }
}

static int Step(struct Side* s, unsigned events) {
  struct Conn* c = s->conn;
  if (c->stage == kGreeting || c->stage == kRequest) {
    return s->index == 0 ? Handshake(c) : 0;
  }
  if (c->stage == kConnecting) {
    if (s->index == 0) {
      if (events & (EPOLLHUP | EPOLLERR)) return -1;
      if (events & (EPOLLIN | EPOLLRDHUP)) c->early = 1;
      return 0;
    }
    int made = Connected(c->sides[1].fd);
    if (made < 0) return -1;
    return made > 0 ? Made(c, events) : 0;
  }
  const int drain = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  if ((events & EPOLLOUT) && s->pending_len > 0) {
    if (Flush(s) != 0) return -1;
    // Taken in full: the other side's bytes held back for it move now.
    if (s->pending_len == 0 && Relay(c, 1 - s->index, 1) != 0) return -1;
  }
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    if (Relay(c, s->index, drain) != 0) return -1;
  }
  return 0;
}

// One event loop: its own listening socket and epoll set.
static void* Loop(void* shared) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (shared != NULL) setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // Accepted sockets inherit it.
  setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (bind(listener, (struct sockaddr*)&listen_at, sizeof listen_at) != 0 ||
      listen(listener, 4096) != 0) {
    perror("listen");
    exit(1);
  }
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event lev = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listener, &lev);
  struct epoll_event events[256];
  for (;;) {
    int n = epoll_wait(epoll_fd, events, 256, -1);
    if (n < 0 && errno != EINTR) exit(1);
    // A connection closed by one event may still have one of its sides later in this batch.
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == NULL) {
        int fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;
        struct Conn* c = calloc(1, sizeof *c);
        for (int k = 0; k < 2; ++k) c->sides[k] = (struct Side){c, -1, k, NULL, 0, 0};
        c->sides[0].fd = fd;
        if (Watch(&c->sides[0]) != 0) Close(c);
        continue;
      }
      struct Side* s = events[i].data.ptr;
      if (s->fd < 0) continue;
      struct Conn* c = s->conn;
      if (Step(s, events[i].events) != 0) {
        // Later events of this batch for the connection's sides are dropped.
        for (int k = i + 1; k < n; ++k) {
          struct Side* other = events[k].data.ptr;
          if (other != NULL && other->conn == c) events[k].data.ptr = &closed_side;
        }
        Close(c);
      }
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s PORT [THREADS]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  listen_at = (struct sockaddr_in){.sin_family = AF_INET,
                                   .sin_port = htons((uint16_t)atoi(argv[1])),
                                   .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  int threads = argc > 2 ? atoi(argv[2]) : 1;
  if (threads <= 1) return Loop(NULL) == NULL;
  for (int i = 1; i < threads; ++i) {
    pthread_t id;
    pthread_create(&id, NULL, Loop, &listen_at);
  }
  Loop(&listen_at);
  return 0;
}
