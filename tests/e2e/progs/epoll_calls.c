/* epoll over TCP sockets as event loops use it: level- and edge-triggered
 * and one-shot entries, writability, the peer's end, a listener, one socket
 * in two sets, a set inside another, close, a pipe beside the sockets, a
 * thread that adds while another waits, a forked child, a signal, a
 * non-blocking connect and the errors. It prints what every wait answered
 * (the data of each event and its bits, in the order of the data), so that
 * a run on kernel sockets and a run through a preloaded library can be
 * compared line by line. */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/time.h>
#include <sys/wait.h>

#include "common.h"

/* The result lives in one static buffer, so it holds only until the next call and one thread at a
   time may use it. Bits outside the table are dropped without a word. */
static const char *bits(uint32_t m) {
  static char b[96];
  static const struct {
    uint32_t bit;
    const char *name;
  } names[] = {{EPOLLIN, "IN"}, {EPOLLPRI, "PRI"}, {EPOLLOUT, "OUT"}, {EPOLLRDHUP, "RDHUP"},
               {EPOLLHUP, "HUP"}, {EPOLLERR, "ERR"}};
  b[0] = '\0';
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    if (!(m & names[i].bit)) continue;
    if (b[0] != '\0') strcat(b, "|");
    strcat(b, names[i].name);
  }
  return b;
}

/* One wait of up to timeout ms, printed: an event that is expected is
 * waited for (the stack's readiness comes a moment after the peer's
 * write), one that is not is given timeout to show up. */
static void show(const char *what, int ep, int timeout) {
  struct epoll_event ev[8];
  int n = epoll_wait(ep, ev, 8, timeout);
  printf("%s:", what);
  if (n < 0) printf(" -1 %s", strerror(errno));
  /* An insertion sort by data, since the order in which epoll returns ready entries is not fixed.
     With no event or a failed wait both loops are skipped. */
  for (int i = 1; i < n; ++i)
    for (int j = i; j > 0 && ev[j - 1].data.u64 > ev[j].data.u64; --j) {
      struct epoll_event t = ev[j];
      ev[j] = ev[j - 1];
      ev[j - 1] = t;
    }
  for (int i = 0; i < n; ++i) printf(" %llu=%s", (unsigned long long)ev[i].data.u64, bits(ev[i].events));
  printf("\n");
}

/* data is the label that show prints for the entry. For EPOLL_CTL_DEL the event is ignored. Calls
   that are meant to fail use epoll_ctl directly, because this one exits. */
static void add(int ep, int op, int fd, uint32_t events, uint64_t data) {
  struct epoll_event e;
  e.events = events;
  e.data.u64 = data;
  if (epoll_ctl(ep, op, fd, &e) != 0) die("epoll_ctl");
}

static void answer(const char *what, int rc) { printf("%s: %d %s\n", what, rc, rc == -1 ? strerror(errno) : ""); }

/* Shared by all the scenes. Each must accept every connection it makes, or the next accept would
   hand out an older one. */
static int listener, port;

/* A connected pair: *c the connecting end, *s the accepted one. */
static void pair(int *c, int *s) {
  *c = connect_to(port);
  *s = accept(listener, NULL, NULL);
  if (*s < 0) die("accept");
}

static void nonblock(int fd) {
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) die("fcntl");
}

/* fd must be non-blocking: the loop ends on EAGAIN, and a blocking socket would hang once it is
   empty. Reading that far is also what lets an edge-triggered entry count on a new event. */
static void drain(int fd) {
  char buf[256];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

static void level_edge_oneshot(void) {
  int c, s;
  pair(&c, &s);
  nonblock(s);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  add(ep, EPOLL_CTL_ADD, s, EPOLLIN, 1);
  show("level, idle", ep, 100);
  write_all(c, "ab", 2);
  show("level, data", ep, 2000);
  show("level, still unread", ep, 0);
  drain(s);
  show("level, read", ep, 0);

  /* The changed label, here 2 after 1, shows that the wait answers with the entry as modified. */
  add(ep, EPOLL_CTL_MOD, s, EPOLLIN | EPOLLET, 2);
  write_all(c, "x", 1);
  show("edge, data", ep, 2000);
  /* The byte is still unread, but nothing new has arrived since the last report, so no event is
     due. */
  show("edge, once", ep, 100);
  drain(s);
  write_all(c, "y", 1);
  show("edge, more after EAGAIN", ep, 2000);
  drain(s);

  add(ep, EPOLL_CTL_MOD, s, EPOLLIN | EPOLLONESHOT, 3);
  write_all(c, "z", 1);
  show("one-shot, data", ep, 2000);
  show("one-shot, disarmed", ep, 100);
  /* A one-shot entry stays in the set, disabled, after its event. Modifying it arms it again and
     checks readiness at once, so the unread "z" is reported without another write. */
  add(ep, EPOLL_CTL_MOD, s, EPOLLIN | EPOLLONESHOT, 3);
  show("one-shot, armed again", ep, 2000);
  drain(s);

  add(ep, EPOLL_CTL_ADD, c, EPOLLOUT, 4);
  add(ep, EPOLL_CTL_MOD, s, EPOLLIN | EPOLLRDHUP, 5);
  show("writable", ep, 2000);
  /* Taken out so that the waits below show the events of s alone. */
  add(ep, EPOLL_CTL_DEL, c, 0, 0);
  shutdown(c, SHUT_WR);
  show("the peer's end", ep, 2000);
  /* With both directions shut, HUP joins IN and RDHUP, although the entry never asked for it. */
  shutdown(s, SHUT_WR);
  show("both ends", ep, 2000);
  close(c);
  close(s);
  close(ep);
}

static void listener_sets_and_close(void) {
  int ep = epoll_create1(0), ep2 = epoll_create1(0), outer = epoll_create1(0);
  add(ep, EPOLL_CTL_ADD, listener, EPOLLIN, 6);
  show("listener, idle", ep, 100);
  int c = connect_to(port);
  show("listener, a connection", ep, 2000);
  int s = accept(listener, NULL, NULL);
  nonblock(s);
  show("listener, accepted", ep, 0);
  add(ep, EPOLL_CTL_DEL, listener, 0, 0);

  add(ep, EPOLL_CTL_ADD, s, EPOLLIN, 7);
  add(ep2, EPOLL_CTL_ADD, s, EPOLLIN, 70);
  /* An epoll descriptor is itself readable while its set has something to report, so the outer set
     follows the state of ep. */
  add(outer, EPOLL_CTL_ADD, ep, EPOLLIN, 8);
  show("nested, idle", outer, 100);
  write_all(c, "q", 1);
  /* The entries are level-triggered, so a wait on one set does not use up the event for the other
     or for the outer one. */
  show("first set", ep, 2000);
  show("second set", ep2, 2000);
  show("outer set", outer, 2000);
  drain(s);
  show("first set, read", ep, 0);
  show("outer set, read", outer, 0);

  int pfd[2];
  if (pipe(pfd) != 0) die("pipe");
  add(ep, EPOLL_CTL_ADD, pfd[0], EPOLLIN, 9);
  write_all(c, "r", 1);
  show("the socket beside a pipe", ep, 2000);
  write_all(pfd[1], "p", 1);
  /* "r" has not been read, so 7 and 9 are both expected. */
  show("a pipe beside a socket", ep, 2000);
  show("both still ready", ep, 100);
  /* This is the last descriptor of the socket, so closing it removes the entry from both sets with
     no EPOLL_CTL_DEL. The pipe stays ready in ep. */
  close(s);
  show("closed socket gone", ep, 100);
  show("closed socket gone from the second set", ep2, 100);
  close(c);
  close(pfd[0]);
  close(pfd[1]);
  close(outer);
  close(ep2);
  close(ep);
}

/* Filled by the waiting thread and read by its starter only after the join. data and events keep
   their zeros when no event comes. */
struct waiter {
  int ep;
  int n;
  uint64_t data;
  uint32_t events;
};

static void *wait_forever(void *arg) {
  struct waiter *w = (struct waiter *)arg;
  struct epoll_event e;
  w->n = epoll_wait(w->ep, &e, 1, 10000);
  if (w->n == 1) {
    w->data = e.data.u64;
    w->events = e.events;
  }
  return NULL;
}

static void threads_fork_signal(void) {
  int c, s;
  pair(&c, &s);
  nonblock(s);
  int ep = epoll_create1(0);
  struct waiter w = {ep, 0, 0, 0};
  pthread_t t;
  pthread_create(&t, NULL, wait_forever, &w);
  /* Gives the thread time to enter its wait on the empty set. The byte is then written before the
     add, so it is the add that finds the socket ready. */
  usleep(100000);
  write_all(c, "w", 1);
  usleep(100000);
  add(ep, EPOLL_CTL_ADD, s, EPOLLIN, 11);
  pthread_join(t, NULL);
  printf("another thread's add wakes a wait: %d %llu=%s\n", w.n, (unsigned long long)w.data, bits(w.events));

  /* Text still buffered at the fork would be printed by both processes. */
  fflush(stdout);
  /* The child inherits the same set and the same socket, with "w" unread. Its drain therefore
     empties the socket for the parent too, and the parent waits for it to exit before looking. */
  pid_t pid = fork();
  if (pid == 0) {
    show("the forked child's set", ep, 2000);
    drain(s);
    show("the forked child's set, read", ep, 0);
    fflush(stdout);
    _exit(0);
  }
  int status;
  waitpid(pid, &status, 0);
  show("the parent's set after its child read", ep, 100);

  close(c);
  close(s);
  close(ep);
}

/* Empty, but needed: the default action of SIGALRM would end the process, while a handler makes
   the wait fail with EINTR. */
static void on_alarm(int sig) { (void)sig; }

static void signal_connect_errors(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_alarm;
  sigaction(SIGALRM, &sa, NULL);
  int c, s;
  pair(&c, &s);
  int ep = epoll_create1(0);
  add(ep, EPOLL_CTL_ADD, s, EPOLLIN, 12);
  /* The zero interval makes the timer fire once, 100 ms into the wait. */
  struct itimerval it = {{0, 0}, {0, 100000}};
  setitimer(ITIMER_REAL, &it, NULL);
  show("a signal", ep, 10000);

  int n = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  struct sockaddr_in a = loopback(port);
  answer("non-blocking connect", connect(n, (struct sockaddr *)&a, sizeof a));
  /* Writability is how a connect in progress announces that it has finished. */
  add(ep, EPOLL_CTL_ADD, n, EPOLLOUT, 13);
  show("connected", ep, 2000);
  int accepted = accept(listener, NULL, NULL);

  struct epoll_event e = {EPOLLIN, {0}};
  int pfd[2];
  if (pipe(pfd) != 0) die("pipe");
  answer("add twice", epoll_ctl(ep, EPOLL_CTL_ADD, s, &e));
  /* c has not been added to ep, and the failing calls down to the unknown operation must leave it
     so, because the exclusive add needs it absent. */
  answer("modify what is not there", epoll_ctl(ep, EPOLL_CTL_MOD, c, &e));
  answer("delete what is not there", epoll_ctl(ep, EPOLL_CTL_DEL, c, &e));
  answer("a set that is a pipe", epoll_ctl(pfd[0], EPOLL_CTL_ADD, c, &e));
  answer("a set that is closed", epoll_ctl(1000, EPOLL_CTL_ADD, c, &e));
  answer("no event", epoll_ctl(ep, EPOLL_CTL_ADD, c, NULL));
  answer("an operation no set has", epoll_ctl(ep, 9, c, &e));
  e.events = EPOLLIN | EPOLLEXCLUSIVE;
  answer("exclusive", epoll_ctl(ep, EPOLL_CTL_ADD, c, &e));
  /* EPOLLEXCLUSIVE is accepted only when adding, so the same event is refused here. */
  answer("exclusive, modified", epoll_ctl(ep, EPOLL_CTL_MOD, c, &e));
  struct epoll_event out;
  int zero = 0;
  answer("wait for no events", epoll_wait(ep, &out, zero, 0));
  close(pfd[0]);
  close(pfd[1]);
  close(accepted);
  close(n);
  close(c);
  close(s);
  close(ep);
}

int main(void) {
  /* Set before any output, so that each line leaves as it is finished even when stdout is a file
     or a pipe. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  listener = listen_on(0, &port);
  level_edge_oneshot();
  listener_sets_and_close();
  threads_fork_signal();
  signal_connect_errors();
  close(listener);
  return 0;
}
