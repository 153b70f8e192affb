// A storm of short proxied requests: THREADS threads each open a connection to a SOCKS 5
// proxy, ask it for 127.0.0.1:TARGET_PORT, send one
// HTTP GET, read the answer to its end and close, over and over for SECONDS seconds.
// Prints the number of requests completed per second, the requests completed and the
// failures; failures by step go to standard error.
//
//   connection_storm PROXY_PORT TARGET_PORT THREADS SECONDS [PATH]
//   PROXY_PORT 0: the requests go to the target directly.
#define _GNU_SOURCE  // strcasestr
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdatomic.h>
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int proxy_port, target_port;
static const char* path = "/";
static atomic_int stop;
static atomic_long done, failed;
// Failures by step: connect, SOCKS greeting, SOCKS request, HTTP answer.
enum { kConnect, kGreeting, kRequest, kAnswer, kSteps };
static atomic_long failed_at[kSteps];
static const char* const kStepNames[kSteps] = {"connect", "greeting", "request", "answer"};

static int ReadFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return -1;
    p += r;
    n -= (size_t)r;
  }
  return 0;
}

static int OneRequest(void) {
  int step = kConnect;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    atomic_fetch_add(&failed_at[kConnect], 1);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // From 127.0.0.2: the proxy's own connections leave from 127.0.0.1, and a client port equal
  // to one of theirs would look like the proxy's own traffic coming back to it.
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  struct sockaddr_in from = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(0x7f000002)};
  int rc = -1;
  if (bind(fd, (struct sockaddr*)&from, sizeof from) != 0) goto out;
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  a.sin_port = htons(proxy_port != 0 ? proxy_port : target_port);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) goto out;
  if (proxy_port != 0) {
    // Greeting and request one after the other, as clients do (some servers read the
    // greeting with one read and drop what follows it).
    unsigned char hello[3] = {5, 1, 0};
    unsigned char ask[10] = {5, 1, 0, 1, 127, 0, 0, 1, (unsigned char)(target_port >> 8),
                             (unsigned char)target_port};
    char reply[10];
    step = kGreeting;
    if (write(fd, hello, sizeof hello) != (ssize_t)sizeof hello) goto out;
    if (ReadFull(fd, reply, 2) != 0 || reply[1] != 0) goto out;
    step = kRequest;
    if (write(fd, ask, sizeof ask) != (ssize_t)sizeof ask) goto out;
    if (ReadFull(fd, reply, sizeof reply) != 0 || reply[1] != 0) goto out;
  }
  step = kAnswer;
  char request[256];
  int n = snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path);
  if (write(fd, request, (size_t)n) != n) goto out;
  // Reads the answer up to the end of its body (by its Content-Length, or to the end of the
  // stream without one) and closes first, as a client that got what it asked for does.
  char buffer[16384];
  size_t have = 0;
  long body = -1, want = -1;
  for (;;) {
    ssize_t r = read(fd, buffer + have, sizeof buffer - 1 - have);
    if (r < 0) goto out;
    if (r == 0) break;
    have += (size_t)r;
    buffer[have] = 0;
    if (want < 0) {
      char* end = strstr(buffer, "\r\n\r\n");
      if (end == NULL) {
        if (have == sizeof buffer - 1) goto out;
        continue;
      }
      if (memcmp(buffer, "HTTP/1.", 7) != 0) goto out;
      char* length = strcasestr(buffer, "\r\nContent-Length:");
      want = length != NULL && length < end ? atol(length + 17) : -1;
      body = (long)(have - (size_t)(end + 4 - buffer));
      if (want < 0) want = 1L << 62;
    } else {
      body += r;
    }
    have = 0;
    if (body >= want) break;
  }
  if (want >= 0 && (body >= want || want == 1L << 62)) rc = 0;
out:
  if (rc != 0) atomic_fetch_add(&failed_at[step], 1);
  close(fd);
  return rc;
}

static void* Worker(void* unused) {
  (void)unused;
  while (!atomic_load_explicit(&stop, memory_order_relaxed)) {
    if (OneRequest() == 0) {
      atomic_fetch_add_explicit(&done, 1, memory_order_relaxed);
    } else {
      atomic_fetch_add_explicit(&failed, 1, memory_order_relaxed);
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s PROXY_PORT TARGET_PORT THREADS SECONDS [PATH]\n", argv[0]);
    return 2;
  }
  proxy_port = atoi(argv[1]);
  target_port = atoi(argv[2]);
  int threads = atoi(argv[3]);
  double seconds = atof(argv[4]);
  if (argc > 5) path = argv[5];
  pthread_t* ids = calloc((size_t)threads, sizeof *ids);
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int i = 0; i < threads; ++i) pthread_create(&ids[i], NULL, Worker, NULL);
  struct timespec pause = {(time_t)seconds, (long)((seconds - (time_t)seconds) * 1e9)};
  nanosleep(&pause, NULL);
  atomic_store(&stop, 1);
  for (int i = 0; i < threads; ++i) pthread_join(ids[i], NULL);
  clock_gettime(CLOCK_MONOTONIC, &end);
  double elapsed = (double)(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  printf("%.0f %ld %ld\n", (double)atomic_load(&done) / elapsed, atomic_load(&done),
         atomic_load(&failed));
  if (atomic_load(&failed) > 0) {
    fprintf(stderr, "failed at:");
    for (int i = 0; i < kSteps; ++i) fprintf(stderr, " %s %ld", kStepNames[i], atomic_load(&failed_at[i]));
    fprintf(stderr, "\n");
  }
  free(ids);
  return 0;
}
