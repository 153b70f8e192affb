// Starts a server and measures how long it takes to accept connections: forks, runs COMMAND
// with its output going to LOG, and tries to connect to 127.0.0.1:PORT every 100 µs from just
// before the fork. Prints "PID MILLISECONDS" once a connection succeeds and leaves the server
// running (the caller ends it by that PID); after 5 s without a listener it ends the server
// and fails.
//
//   time_to_listen LOG PORT COMMAND [ARGS...]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s LOG PORT COMMAND [ARGS...]\n", argv[0]);
    return 2;
  }
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  a.sin_port = htons((unsigned short)atoi(argv[2]));
  double start = Now();
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    int log = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    setpgid(0, 0);  // away from the caller's terminal signals; ended by its PID
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int up = connect(fd, (struct sockaddr*)&a, sizeof a) == 0;
    close(fd);
    double elapsed = Now() - start;
    if (up) {
      printf("%d %.1f\n", (int)pid, elapsed);
      return 0;
    }
    if (elapsed > 5000 || waitpid(pid, NULL, WNOHANG) == pid) {
      kill(pid, SIGKILL);
      waitpid(pid, NULL, 0);
      fprintf(stderr, "%s: nothing listens on %s\n", argv[3], argv[2]);
      return 1;
    }
    struct timespec pause = {0, 100000};
    nanosleep(&pause, NULL);
  }
}
