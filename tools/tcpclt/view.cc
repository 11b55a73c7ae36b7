/*
 * Turns the stack's answers to status and counter requests into text tables or JSON. Both commands
 * send through ask(), then check the header and its error word before they read what follows. The
 * status path copies the reply into one Status, which either the text or the JSON printer walks.
 * The counter path keeps the present and the previous reading side by side, and print_sample works
 * out the differences. Failures are reported on standard error, and each command returns the exit
 * status.
 */
#include "tools/tcpclt/view.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tcp_clt/protocol.h"
#include "tools/tcpclt/query.h"
#include "tools/tcpclt/stack.h"

namespace tcpclt {

namespace {

using nlohmann::json;
using namespace tcp_proto;

// Applies to each request by itself, so in a watch every sample may wait this long for its answer.
constexpr unsigned kAnswerWaitS = 5;

// The counters the library increments, by word, with the names tcpclt
// shows: SendCalled becomes send_called.
struct Counter {
  // Index into the array that read_stats fills. print_sample uses it unchecked, so it must stay
  // below kStatsWords.
  int word;
  std::string name;
};

// Every capital starts a new word, also within a run of capitals: IOError would become i_o_error.
// The first letter gets no underscore because out is still empty then.
std::string snake(const char *camel) {
  std::string out;
  for (const char *c = camel; *c != '\0'; c++) {
    if (*c >= 'A' && *c <= 'Z') {
      if (!out.empty()) out += '_';
      out += static_cast<char>(*c - 'A' + 'a');
    } else {
      out += *c;
    }
  }
  return out;
}

// Built on the first call by expanding each TCP_STAT entry of stats.def into one initializer. The
// text output keeps the order of that file, while the JSON objects sort their keys by name.
const std::vector<Counter> &counters() {
  static const std::vector<Counter> list = {
#define TCP_STAT(name, word) {word, snake(#name)},
#include "tcp_clt/stats.def"
#undef TCP_STAT
  };
  return list;
}

// Empty when the process has ended, since the failed read leaves name untouched. Callers then
// leave out the parentheses around it.
std::string process_name(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

// Looks for the /proc entry, which needs no permission to signal the process.
bool process_exists(pid_t pid) {
  struct stat st;
  return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

// Reports why the stack of dir did not answer; answers the exit status.
int no_answer(const std::string &dir, Asked how) {
  if (how == Asked::kNoStack) {
    std::string left = leftover_of_stack(dir);
    fprintf(stderr, "tcpclt: no stackd runs for %s%s%s\n", dir.c_str(), left.empty() ? "" : ": ", left.c_str());
  } else if (how == Asked::kNoAnswer) {
    fprintf(stderr, "tcpclt: the stackd for %s does not answer\n", dir.c_str());
  } else {
    // errno is still the one ask() left, so callers must come here straight after ask(), before
    // another call can overwrite it.
    fprintf(stderr, "tcpclt: cannot ask the stackd for %s: %s\n", dir.c_str(), strerror(errno));
  }
  return 1;
}

// The reply's records of type T from *off on, n of them; false when the
// reply is shorter than it says.
template <typename T>
bool records(const std::vector<uint8_t> &reply, size_t *off, uint32_t n, std::vector<T> *out) {
  out->resize(n);
  // *off moves on by one record per turn and ends just past the last one, so the next call can
  // carry on from there. On failure *out is only partly filled.
  for (uint32_t i = 0; i < n; i++, *off += sizeof(T))
    if (!read_at(reply.data(), reply.size(), *off, &(*out)[i])) return false;
  return true;
}

// A decoded status reply. Holders tie the other two lists together: each names a process by pid
// and a socket by that socket's index field.
struct Status {
  StatusSummary sum;
  std::vector<StatusProcess> procs;
  std::vector<StatusSocket> socks;
  std::vector<StatusHolder> holders;
};

// The sections lie back to back after the message: summary, processes, sockets, holders. The calls
// must keep this order because each one starts where the last stopped, and the && chain ends at
// the first section that is cut short.
bool decode_status(const std::vector<uint8_t> &reply, Status *st) {
  size_t off = kMsgSize;
  if (!read_at(reply.data(), reply.size(), off, &st->sum)) return false;
  off += sizeof st->sum;
  // Ends both strings inside their arrays even if the sender filled them to the last byte, because
  // the printers treat them as C strings.
  st->sum.version[sizeof st->sum.version - 1] = '\0';
  st->sum.dir[sizeof st->sum.dir - 1] = '\0';
  return records(reply, &off, st->sum.n_processes, &st->procs) &&
         records(reply, &off, st->sum.n_sockets, &st->socks) &&
         records(reply, &off, st->sum.n_holders, &st->holders);
}

// The names sit at Linux's TCP state numbers, so their order is fixed: 1 is ESTAB, 7 (TCP_CLOSE)
// is UNCONN, 10 is LISTEN. Numbers from 12 up fall back to UNKNOWN.
const char *tcp_state(uint32_t state) {
  static const char *const names[] = {"UNKNOWN",    "ESTAB",     "SYN-SENT",   "SYN-RECV",
                                      "FIN-WAIT-1", "FIN-WAIT-2", "TIME-WAIT", "UNCONN",
                                      "CLOSE-WAIT", "LAST-ACK",   "LISTEN",    "CLOSING"};
  return state < sizeof names / sizeof names[0] ? names[state] : "UNKNOWN";
}

// With no TCP state reported (0), the peer address decides: a socket that has one is shown as
// ESTAB, any other as UNCONN.
std::string state_of(const StatusSocket &s) {
  if (s.state != 0) return tcp_state(s.state);
  return s.remote_len != 0 ? "ESTAB" : "UNCONN";
}

std::string family_of(int domain) {
  return domain == AF_INET ? "inet" : domain == AF_INET6 ? "inet6" : "family " + std::to_string(domain);
}

std::string type_of(int type) {
  // The mask strips flags such as SOCK_NONBLOCK and SOCK_CLOEXEC, which Linux allows to be
  // combined with the type. The fallback text below prints the value unmasked.
  switch (type & 0xf) {
    case SOCK_STREAM:
      return "stream";
    case SOCK_DGRAM:
      return "dgram";
    case SOCK_RAW:
      return "raw";
    case SOCK_SEQPACKET:
      return "seqpacket";
  }
  return "type " + std::to_string(type);
}

// A socket address ready for display, with the port in host byte order. While known is false, the
// table shows *:* and the JSON null.
struct Endpoint {
  bool known = false;
  std::string address;
  int port = 0;
};

// Checks len before reading the family and again before reading the full structure. An address
// that is too short or of another family comes back with known false. The bytes are copied out
// with memcpy since sa need not be aligned for the structures.
Endpoint endpoint(const uint8_t *sa, uint32_t len) {
  Endpoint e;
  char buf[INET6_ADDRSTRLEN];
  sa_family_t family;
  if (len < sizeof family) return e;
  memcpy(&family, sa, sizeof family);
  if (family == AF_INET && len >= sizeof(struct sockaddr_in)) {
    struct sockaddr_in in;
    memcpy(&in, sa, sizeof in);
    e.known = inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf) != nullptr;
    e.address = buf;
    e.port = ntohs(in.sin_port);
  } else if (family == AF_INET6 && len >= sizeof(struct sockaddr_in6)) {
    struct sockaddr_in6 in6;
    memcpy(&in6, sa, sizeof in6);
    e.known = inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf) != nullptr;
    e.address = buf;
    e.port = ntohs(in6.sin6_port);
  }
  return e;
}

std::string shown(const Endpoint &e) {
  if (!e.known) return "*:*";
  std::string port = e.port == 0 ? "*" : std::to_string(e.port);
  return e.address.find(':') != std::string::npos ? "[" + e.address + "]:" + port : e.address + ":" + port;
}

json endpoint_json(const Endpoint &e) {
  if (!e.known) return nullptr;
  return {{"address", e.address}, {"port", e.port}};
}

// Bits without a name here are left out. The JSON output also carries the raw number, so they can
// still be seen there.
std::vector<std::string> flag_names(uint32_t flags) {
  std::vector<std::string> out;
  if (flags & kRegisterChild) out.push_back("child");
  if (flags & kRegisterTcpPerf) out.push_back("tcp-perf");
  return out;
}

std::string join(const std::vector<std::string> &words, const char *sep) {
  std::string out;
  for (const std::string &w : words) out += (out.empty() ? "" : sep) + w;
  return out;
}

// Shows the largest unit that applies and at most two below it. For example, 93784 seconds gives
// "1d 02h 03m": 93784 / 86400 is 1, 26 hours % 24 is 2, and 1563 minutes % 60 is 3. Seconds are
// dropped once days appear.
std::string duration(uint32_t s) {
  char buf[64];
  if (s >= 86400)
    snprintf(buf, sizeof buf, "%ud %02uh %02um", s / 86400, s / 3600 % 24, s / 60 % 60);
  else if (s >= 3600)
    snprintf(buf, sizeof buf, "%uh %02um %02us", s / 3600, s / 60 % 60, s % 60);
  else if (s >= 60)
    snprintf(buf, sizeof buf, "%um %02us", s / 60, s % 60);
  else
    snprintf(buf, sizeof buf, "%us", s);
  return buf;
}

// Rows of text in columns as wide as their widest cell, two spaces apart.
void print_table(const std::vector<std::vector<std::string>> &rows) {
  std::vector<size_t> width;
  for (const auto &r : rows)
    for (size_t i = 0; i < r.size(); i++) {
      // Rows may differ in length, so a column is added when the first row reaches it.
      if (width.size() <= i) width.push_back(0);
      width[i] = std::max(width[i], r[i].size());
    }
  for (const auto &r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); i++) {
      line += r[i];
      // The last cell of a row is not padded, which keeps lines free of trailing blanks. In a
      // column 7 wide, a cell of 3 is followed by 6 spaces.
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
    }
    printf("%s\n", line.c_str());
  }
}

void print_status(const Status &st) {
  std::map<uint32_t, std::string> names;
  // strnlen bounds the copy, as a name that fills its field has no terminator.
  for (const StatusProcess &p : st.procs) names[p.pid] = std::string(p.name, strnlen(p.name, sizeof p.name));
  // Holders are indexed twice, by socket for the PROCESS column and by pid for the SOCKETS column.
  // The pointers lead into st.holders, which must not change while they are in use.
  std::map<uint32_t, std::vector<const StatusHolder *>> held;
  std::map<uint32_t, std::vector<std::string>> fds_of;
  for (const StatusHolder &h : st.holders) {
    held[h.socket].push_back(&h);
    fds_of[h.pid].push_back(std::to_string(h.fd));
  }
  // Copied into a time_t because localtime_r takes a pointer to one, and the field in the reply
  // may have another width.
  time_t started = st.sum.started_s;
  struct tm tm;
  localtime_r(&started, &tm);
  char when[32];
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  printf("stackd %s (pid %u) serves %s, up %s (since %s)\n", st.sum.version, st.sum.pid, st.sum.dir,
         duration(st.sum.uptime_s).c_str(), when);
  printf("%zu registered process%s, %zu socket%s\n", st.procs.size(), st.procs.size() == 1 ? "" : "es",
         st.socks.size(), st.socks.size() == 1 ? "" : "s");
  if (!st.procs.empty()) {
    std::vector<std::vector<std::string>> rows = {
        {"PID", "NAME", "FLAGS", "QUEUES", "CONTROL", "WAITING", "SOCKETS"}};
    for (const StatusProcess &p : st.procs) {
      std::string flags = join(flag_names(p.flags), ",");
      rows.push_back({std::to_string(p.pid), names[p.pid], flags.empty() ? "-" : flags,
                      std::to_string(p.thread_queues), p.ctrl_sap != 0 ? std::to_string(p.ctrl_sap) : "-",
                      std::to_string(p.parked), p.n_fds != 0 ? join(fds_of[p.pid], ",") : "-"});
    }
    printf("\n");
    print_table(rows);
  }
  if (!st.socks.empty()) {
    std::vector<std::vector<std::string>> rows = {{"FAMILY", "TYPE", "STATE", "RECV-Q", "SEND-Q", "LOCAL", "PEER",
                                                   "BACKING", "FAST", "PROCESS"}};
    for (const StatusSocket &s : st.socks) {
      std::vector<std::string> who;
      // Matches on the socket's index field, not on its position in the list. A socket without
      // holders gets an empty list here, and so an empty PROCESS cell.
      for (const StatusHolder *h : held[s.index])
        who.push_back(names[h->pid] + "(pid=" + std::to_string(h->pid) + ",fd=" + std::to_string(h->fd) + ")");
      rows.push_back({family_of(s.domain), type_of(s.type), state_of(s), std::to_string(s.recv_q),
                      std::to_string(s.send_q), shown(endpoint(s.local, s.local_len)),
                      shown(endpoint(s.remote, s.remote_len)), s.flags & kSockQueueBacked ? "queue" : "proxied",
                      s.flags & kSockFastTcp ? "yes" : "no", join(who, ",")});
    }
    printf("\n");
    print_table(rows);
  }
}

// Gives the same reply as print_status for programs to read: numbers stay numbers, and null stands
// where there is no control queue, queue SAP or usable address.
json status_json(const Status &st) {
  std::map<uint32_t, std::string> names;
  for (const StatusProcess &p : st.procs) names[p.pid] = std::string(p.name, strnlen(p.name, sizeof p.name));
  json procs = json::array();
  for (const StatusProcess &p : st.procs) {
    json fds = json::array();
    for (const StatusHolder &h : st.holders)
      if (h.pid == p.pid) fds.push_back(h.fd);
    procs.push_back({{"pid", p.pid},
                     {"name", names[p.pid]},
                     {"flags", p.flags},
                     {"flag_names", flag_names(p.flags)},
                     {"thread_queues", p.thread_queues},
                     {"control_queue", p.ctrl_sap != 0 ? json(p.ctrl_sap) : json(nullptr)},
                     {"waiting_requests", p.parked},
                     {"sockets", fds}});
  }
  json socks = json::array();
  for (const StatusSocket &s : st.socks) {
    json holders = json::array();
    for (const StatusHolder &h : st.holders)
      if (h.socket == s.index)
        holders.push_back({{"pid", h.pid}, {"name", names[h.pid]}, {"fd", h.fd}, {"cloexec", h.cloexec != 0}});
    socks.push_back({{"family", family_of(s.domain)},
                     {"type", type_of(s.type)},
                     {"protocol", s.protocol},
                     {"state", state_of(s)},
                     {"local", endpoint_json(endpoint(s.local, s.local_len))},
                     {"remote", endpoint_json(endpoint(s.remote, s.remote_len))},
                     {"recv_q", s.recv_q},
                     {"send_q", s.send_q},
                     {"backing", s.flags & kSockQueueBacked ? "queue" : "proxied"},
                     {"queue_sap", s.queue_sap != 0 ? json(s.queue_sap) : json(nullptr)},
                     {"fast_tcp", (s.flags & kSockFastTcp) != 0},
                     {"listening", (s.flags & kSockListening) != 0},
                     {"nonblocking", (s.flags & kSockNonblocking) != 0},
                     {"holders", holders}});
  }
  return {{"stackd",
           {{"version", st.sum.version},
            {"pid", st.sum.pid},
            {"dir", st.sum.dir},
            {"started", st.sum.started_s},
            {"uptime_s", st.sum.uptime_s}}},
          {"processes", procs},
          {"sockets", socks}};
}

// One reading of a process's counters.
enum class Read { kOk, kGone, kFailed };

// first tells the opening read from later ones: an unregistered pid is an error at the start, but
// later means that the process has left. *out changes only on kOk. kFailed has already printed its
// reason, whereas kGone leaves the message to the caller.
Read read_stats(const std::string &dir, pid_t pid, std::vector<uint32_t> *out, bool first) {
  std::vector<uint8_t> reply;
  Asked how = ask(OP_READ_STATS, pid, kAnswerWaitS, &reply);
  if (how != Asked::kAnswered) {
    no_answer(dir, how);
    return Read::kFailed;
  }
  MsgHeader h;
  if (!decode_header(reply.data(), reply.size(), &h)) {
    fprintf(stderr, "tcpclt: the stackd for %s sent a short answer\n", dir.c_str());
    return Read::kFailed;
  }
  // Must come before the general error branch, which would report the departure as a failure.
  if (h.error == ESRCH && !first) return Read::kGone;
  if (h.error != 0) {
    std::string name = process_name(pid);
    std::string who = "pid " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
    if (h.error == ESRCH)
      fprintf(stderr, "tcpclt: %s is not registered with the stackd for %s\n", who.c_str(), dir.c_str());
    else if (h.error == ENODATA)
      fprintf(stderr, "tcpclt: %s shares no counters with the stackd for %s\n", who.c_str(), dir.c_str());
    else
      fprintf(stderr, "tcpclt: cannot read the counters of %s: %s\n", who.c_str(), strerror(h.error));
    return Read::kFailed;
  }
  const StatsReply *r = view_as<StatsReply>(reply.data(), reply.size());
  // Checked before the copy below, so a reply that is too short or has a different number of words
  // never reaches the counters.
  if (r == nullptr || r->words != kStatsWords) {
    fprintf(stderr, "tcpclt: the stackd for %s sent a short answer\n", dir.c_str());
    return Read::kFailed;
  }
  out->assign(r->counters, r->counters + kStatsWords);
  return Read::kOk;
}

void sleep_s(double s) {
  struct timespec ts;
  // Splits the seconds: 2.5 becomes tv_sec 2 and tv_nsec 500000000.
  ts.tv_sec = static_cast<time_t>(s);
  ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
  // nanosleep writes the time still left back into ts, so after a signal the loop sleeps only the
  // remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

double wall_s() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Prints one reading as a line of JSON or as a table. Without watch it shows totals above zero;
// with watch it shows the counters that moved since before. The all option keeps the rest in as
// well.
void print_sample(const StatsOptions &o, const std::vector<uint32_t> &now, const std::vector<uint32_t> &before,
                  int sample, double elapsed_s) {
  if (o.json) {
    json totals = json::object(), deltas = json::object();
    for (const Counter &c : counters()) {
      uint32_t v = now[static_cast<size_t>(c.word)];
      // Unsigned subtraction stays right across one wrap of the 32-bit counter: from 4294967290 to
      // 4 it gives 10.
      uint32_t d = v - before[static_cast<size_t>(c.word)];
      if (v != 0 || o.all) totals[c.name] = v;
      if (o.watch && (d != 0 || o.all)) deltas[c.name] = d;
    }
    json line = {{"pid", o.pid}, {"time", wall_s()}, {"counters", totals}};
    if (o.watch) {
      line["sample"] = sample;
      line["interval_s"] = elapsed_s;
      line["deltas"] = deltas;
    }
    printf("%s\n", line.dump().c_str());
    // Sends each sample out at once, even when standard output is a pipe and would otherwise be
    // held in a buffer.
    fflush(stdout);
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const Counter &c : counters()) {
    uint32_t v = now[static_cast<size_t>(c.word)];
    uint32_t d = v - before[static_cast<size_t>(c.word)];
    // A single reading has two columns, name and total. A watch has three: name, change and total.
    if (!o.watch) {
      if (v != 0 || o.all) rows.push_back({c.name, std::to_string(v)});
    } else if (d != 0 || o.all) {
      rows.push_back({"  " + c.name, "+" + std::to_string(d), std::to_string(v)});
    }
  }
  if (o.watch) {
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    char when[16];
    strftime(when, sizeof when, "%H:%M:%S", &tm);
    // Sample 0 is compared with an all-zero reading, so its changes are the full totals and no
    // interval is printed.
    if (sample == 0)
      printf("%s  pid %d: since its registration%s\n", when, static_cast<int>(o.pid), rows.empty() ? ": nothing" : "");
    else
      printf("%s  pid %d: +%.1fs%s\n", when, static_cast<int>(o.pid), elapsed_s, rows.empty() ? ": no change" : "");
  } else if (rows.empty()) {
    printf("no counter of pid %d is above zero\n", static_cast<int>(o.pid));
  }
  print_table(rows);
  fflush(stdout);
}

}  // namespace

int cmd_status(const std::string &dir, bool json_out) {
  std::vector<uint8_t> reply;
  Asked how = ask(OP_STACK_STATUS, 0, kAnswerWaitS, &reply);
  if (how != Asked::kAnswered) return no_answer(dir, how);
  MsgHeader h;
  Status st;
  // The status body is decoded only when the error is 0, so a refusal without a body is reported
  // below as a refusal and not as a short answer.
  if (!decode_header(reply.data(), reply.size(), &h) || (h.error == 0 && !decode_status(reply, &st))) {
    fprintf(stderr, "tcpclt: the stackd for %s sent a short answer\n", dir.c_str());
    return 1;
  }
  if (h.error != 0) {
    fprintf(stderr, "tcpclt: the stackd for %s refused the status request: %s\n", dir.c_str(), strerror(h.error));
    return 1;
  }
  if (json_out)
    printf("%s\n", status_json(st).dump(2).c_str());
  else
    print_status(st);
  return 0;
}

int cmd_stats(const std::string &dir, const StatsOptions &o) {
  // Comes before the stack is asked, so that a mistyped pid gets its own message instead of being
  // called unregistered.
  if (!process_exists(o.pid)) {
    fprintf(stderr, "tcpclt: no process has pid %d\n", static_cast<int>(o.pid));
    return 1;
  }
  // The zeros in before make the first sample's changes equal its totals.
  std::vector<uint32_t> now, before(kStatsWords, 0);
  if (read_stats(dir, o.pid, &now, true) != Read::kOk) return 1;
  // Left out for JSON, where each output line is one object, and for a watch, whose samples carry
  // their own heading.
  if (!o.json && !o.watch) {
    std::string name = process_name(o.pid);
    printf("pid %d%s%s%s, registered with the stackd for %s\n", static_cast<int>(o.pid), name.empty() ? "" : " (",
           name.c_str(), name.empty() ? "" : ")", dir.c_str());
  }
  print_sample(o, now, before, 0, 0);
  if (!o.watch) return 0;
  // The reading above counts as sample 0, so a count of 3 runs this loop for samples 1 and 2. A
  // count of 0 goes on until the process is gone or a read fails.
  for (long sample = 1; o.count == 0 || sample < o.count; sample++) {
    // Taken before the sleep, so the interval reported includes the time the request itself took.
    double t0 = wall_s();
    sleep_s(o.interval_s);
    // Has to happen before read_stats, which overwrites now.
    before = now;
    switch (read_stats(dir, o.pid, &now, false)) {
      case Read::kOk:
        break;
      case Read::kGone:
        fprintf(stderr, "tcpclt: pid %d is no longer registered with the stackd for %s\n", static_cast<int>(o.pid),
                dir.c_str());
        // The process leaving is a normal end of a watch, hence status 0. A failed read gives 1.
        return 0;
      case Read::kFailed:
        return 1;
    }
    print_sample(o, now, before, static_cast<int>(sample), wall_s() - t0);
  }
  return 0;
}

}  // namespace tcpclt
