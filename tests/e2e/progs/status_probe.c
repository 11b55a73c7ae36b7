/* A process with known stack sockets, for tcpclt status and stats, built for
 * both ABIs. Each command line it reads on standard input is answered by one
 * line on standard output.
 *
 *   status_probe hold   makes a listening TCP socket, a connection to it and
 *                       its accepted end, and a bound UDP socket, then says
 *                       "pid PID listen FD:PORT client FD:PORT accepted FD
 *                       udp FD:PORT"; "close-udp" closes the UDP socket.
 *   status_probe send PORT
 *                       connects a UDP socket to 127.0.0.1:PORT and says
 *                       "pid PID"; "send N" makes N sends on it and says
 *                       "sent TOTAL".
 *
 * "fork" makes a child that makes a UDP socket of its own and waits to be
 * killed; "child PID" is said once the child has made its socket and the
 * fork has returned in the parent, whose part of it (telling the stack of
 * the child) is then done too. "exit" ends either. */
#include <signal.h>

#include "common.h"

static int local_port(int fd) {
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  if (getsockname(fd, (struct sockaddr *)&a, &len) != 0) die("getsockname");
  return ntohs(a.sin_port);
}

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  setvbuf(stdout, NULL, _IOLBF, 0);
  int udp = -1;
  long total = 0;
  if (strcmp(argv[1], "hold") == 0) {
    int lport = 0;
    int listener = listen_on(0, &lport);
    int client = connect_to(lport);
    int accepted = accept(listener, NULL, NULL);
    if (accepted < 0) die("accept");
    udp = socket(AF_INET, SOCK_DGRAM, 0);
    if (udp < 0) die("socket");
    struct sockaddr_in a = loopback(0);
    if (bind(udp, (struct sockaddr *)&a, sizeof a) != 0) die("bind");
    printf("pid %d listen %d:%d client %d:%d accepted %d udp %d:%d\n", (int)getpid(), listener, lport, client,
           local_port(client), accepted, udp, local_port(udp));
  } else if (strcmp(argv[1], "send") == 0 && argc == 3) {
    udp = socket(AF_INET, SOCK_DGRAM, 0);
    if (udp < 0) die("socket");
    struct sockaddr_in to = loopback(atoi(argv[2]));
    if (connect(udp, (struct sockaddr *)&to, sizeof to) != 0) die("connect");
    printf("pid %d\n", (int)getpid());
  } else {
    return 2;
  }
  char line[64];
  while (fgets(line, sizeof line, stdin) != NULL) {
    long n = 0;
    if (strcmp(line, "exit\n") == 0) break;
    if (strcmp(line, "close-udp\n") == 0) {
      if (close(udp) != 0) die("close");
      printf("closed\n");
    } else if (strcmp(line, "fork\n") == 0) {
      int made[2];
      if (pipe(made) != 0) die("pipe");
      pid_t child = fork();
      if (child < 0) die("fork");
      if (child == 0) {
        if (socket(AF_INET, SOCK_DGRAM, 0) < 0) die("socket");
        if (write(made[1], "", 1) != 1) die("write");
        for (;;) pause();
      }
      char byte;
      close(made[1]);
      if (read(made[0], &byte, 1) != 1) die("the child ended before making its socket");
      close(made[0]);
      printf("child %d\n", (int)child);
    } else if (sscanf(line, "send %ld", &n) == 1) {
      for (long i = 0; i < n; i++, total++)
        if (send(udp, "x", 1, 0) != 1) die("send");
      printf("sent %ld\n", total);
    } else {
      printf("unknown command\n");
    }
  }
  return 0;
}
