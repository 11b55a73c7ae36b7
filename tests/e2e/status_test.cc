// tcpclt status and tcpclt stats against a stackd that tcpclt run started,
// serving status_probe processes (64-bit and 32-bit) whose sockets and
// counters the test knows: the fields and values, after a socket closes and
// after a process ends; the JSON parsed; deltas of --watch that add up to
// the sends made; and the one-line failures, none of which waits long.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "tests/e2e/tcpclt_test_util.h"

namespace tcpclt_test {
namespace {

using nlohmann::json;

// A program run through tcpclt run, spoken to line by line: a command on
// its standard input, one line of answer on its standard output.
class Probe {
 public:
  Probe(const std::vector<std::string> &argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char *> args;
      for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Probe() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The next line it says, without its newline; empty after 20 seconds.
  std::string line() {
    for (int64_t end = now_ms() + 20000; now_ms() < end;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      struct pollfd p = {from_, POLLIN, 0};
      if (poll(&p, 1, 100) == 1) {
        char b[512];
        ssize_t n = read(from_, b, sizeof b);
        if (n <= 0) return std::string();
        buf_.append(b, static_cast<size_t>(n));
      }
    }
    return std::string();
  }
  std::string say(const std::string &command) {
    std::string l = command + "\n";
    if (write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return std::string();
    return command == "exit" ? std::string() : line();
  }
  // Says exit and waits for it to end; its exit status.
  int end() {
    say("exit");
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

// What "status_probe hold" said of itself.
struct Held {
  pid_t pid = 0;
  int listen_fd, listen_port, client_fd, client_port, accepted_fd, udp_fd, udp_port;
};

bool parse_held(const std::string &l, Held *h) {
  int pid = 0;
  int n = sscanf(l.c_str(), "pid %d listen %d:%d client %d:%d accepted %d udp %d:%d", &pid, &h->listen_fd,
                 &h->listen_port, &h->client_fd, &h->client_port, &h->accepted_fd, &h->udp_fd, &h->udp_port);
  h->pid = pid;
  return n == 8;
}

class StatusTest : public TcpcltTest {
 protected:
  void SetUp() override {
    TcpcltTest::SetUp();
    // The stackd that every probe uses, started by the first run.
    ASSERT_EQ(run({"/bin/true"}).code(), 0);
  }

  std::vector<std::string> probe_argv(const char *prog, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {TCPCLT_BIN, "run", "--dir", dir(), "--", prog};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  json status_json() {
    Result r = tcpclt({"status", "--dir", dir(), "--json"});
    EXPECT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    json j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
  }

  json stats_json(pid_t pid, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"stats", "--dir", dir(), "--json"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(std::to_string(pid));
    Result r = tcpclt(args);
    EXPECT_EQ(r.code(), 0) << r.err;
    json j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
  }
};

const json *process_in(const json &st, pid_t pid) {
  for (const json &p : st["processes"])
    if (p["pid"] == pid) return &p;
  return nullptr;
}

// The sockets that pid holds, by descriptor.
std::map<int, json> sockets_of(const json &st, pid_t pid) {
  std::map<int, json> out;
  for (const json &s : st["sockets"])
    for (const json &h : s["holders"])
      if (h["pid"] == pid) out[h["fd"].get<int>()] = s;
  return out;
}

json at(const std::string &address, int port) { return {{"address", address}, {"port", port}}; }

TEST_F(StatusTest, ShowsTheStackItsProcessesAndEverySocketAsTheyAre) {
  struct Kind {
    const char *prog;
    const char *lib;
  };
  std::vector<Kind> kinds = {{PROBE64, TCP_LIB64}};
  if (exists(TCP_I386_LIB)) kinds.push_back({PROBE32, TCP_I386_LIB});
  std::vector<std::unique_ptr<Probe>> probes;
  std::vector<Held> held;
  for (const Kind &k : kinds) {
    probes.push_back(std::make_unique<Probe>(probe_argv(k.prog, {"hold"})));
    Held h;
    std::string l = probes.back()->line();
    ASSERT_TRUE(parse_held(l, &h)) << k.prog << ": " << l;
    held.push_back(h);
  }

  json st = status_json();
  EXPECT_EQ(st["stackd"]["pid"], read_pid(path("stackd.pid")));
  EXPECT_EQ(st["stackd"]["dir"], dir());
  EXPECT_EQ(st["stackd"]["version"], TCP_VERSION);
  EXPECT_LE(st["stackd"]["started"].get<int64_t>(), time(nullptr));
  EXPECT_LT(st["stackd"]["uptime_s"].get<int64_t>(), 600);
  EXPECT_EQ(st["processes"].size(), held.size()) << st.dump(2);
  for (size_t i = 0; i < held.size(); i++) {
    SCOPED_TRACE(kinds[i].prog);
    const Held &h = held[i];
    const json *p = process_in(st, h.pid);
    ASSERT_NE(p, nullptr) << st.dump(2);
    std::string base = std::string(kinds[i].prog).substr(std::string(kinds[i].prog).rfind('/') + 1);
    EXPECT_EQ((*p)["name"], base);
    EXPECT_EQ((*p)["flags"], 0);
    EXPECT_EQ((*p)["thread_queues"], 1);
    EXPECT_EQ((*p)["waiting_requests"], 0);
    EXPECT_EQ((*p)["sockets"], json::array({h.listen_fd, h.client_fd, h.accepted_fd, h.udp_fd}));

    std::map<int, json> socks = sockets_of(st, h.pid);
    ASSERT_EQ(socks.size(), 4u) << st.dump(2);
    struct Want {
      int fd;
      const char *type;
      const char *state;
      json local, remote;
      const char *backing;
    };
    const Want wants[] = {
        {h.listen_fd, "stream", "LISTEN", at("127.0.0.1", h.listen_port), nullptr, "proxied"},
        {h.client_fd, "stream", "ESTAB", at("127.0.0.1", h.client_port), at("127.0.0.1", h.listen_port), "proxied"},
        {h.accepted_fd, "stream", "ESTAB", at("127.0.0.1", h.listen_port), at("127.0.0.1", h.client_port),
         "proxied"},
        {h.udp_fd, "dgram", "UNCONN", at("127.0.0.1", h.udp_port), nullptr, "queue"},
    };
    for (const Want &w : wants) {
      SCOPED_TRACE(w.fd);
      const json &s = socks[w.fd];
      EXPECT_EQ(s["family"], "inet");
      EXPECT_EQ(s["type"], w.type);
      EXPECT_EQ(s["state"], w.state);
      EXPECT_EQ(s["local"], w.local);
      EXPECT_EQ(s["remote"], w.remote);
      EXPECT_EQ(s["backing"], w.backing);
      EXPECT_EQ(s["fast_tcp"], false);
      EXPECT_EQ(s["recv_q"], 0);
      EXPECT_EQ(s["holders"].size(), 1u);
      EXPECT_EQ(s["holders"][0]["name"], base);
    }
    // The listener's send queue is its backlog (listen_on asks for 512).
    EXPECT_EQ(socks[h.listen_fd]["send_q"], 512);
  }

  // The columns say the same.
  Result text = tcpclt({"status", "--dir", dir()});
  EXPECT_EQ(text.code(), 0);
  std::vector<std::string> lines = lines_of(text.out);
  ASSERT_GT(lines.size(), 3u) << text.out;
  EXPECT_EQ(lines[0].compare(0, 7 + strlen(TCP_VERSION), std::string("stackd ") + TCP_VERSION), 0) << lines[0];
  std::string row = "127.0.0.1:" + std::to_string(held[0].listen_port);
  bool listed = false;
  for (const std::string &l : lines) {
    std::istringstream words(l);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
    if (w.size() == 10 && w[2] == "LISTEN" && w[5] == row) {
      listed = true;
      EXPECT_EQ(w[7], "proxied");
      EXPECT_EQ(w[9], "status_probe64(pid=" + std::to_string(held[0].pid) + ",fd=" +
                          std::to_string(held[0].listen_fd) + ")");
    }
  }
  EXPECT_TRUE(listed) << text.out;

  // A socket closed, then a process gone: the stack shows neither.
  ASSERT_EQ(probes[0]->say("close-udp"), "closed");
  st = status_json();
  EXPECT_EQ(sockets_of(st, held[0].pid).count(held[0].udp_fd), 0u);
  EXPECT_EQ((*process_in(st, held[0].pid))["sockets"].size(), 3u);
  if (probes.size() > 1) {
    EXPECT_EQ(probes[1]->end(), 0);
    for (int64_t end = now_ms() + 10000; process_in(st, held[1].pid) != nullptr && now_ms() < end; sleep_ms(20))
      st = status_json();
    EXPECT_EQ(process_in(st, held[1].pid), nullptr) << st.dump(2);
    EXPECT_TRUE(sockets_of(st, held[1].pid).empty());
  }
  EXPECT_EQ(sockets_of(st, held[0].pid).size(), 3u);
  EXPECT_EQ(probes[0]->end(), 0);
}

TEST_F(StatusTest, StatsShowsTheCountersOfEachAbisLibrary) {
  for (const char *prog : {PROBE64, PROBE32}) {
    SCOPED_TRACE(prog);
    if (prog == std::string(PROBE32) && !exists(TCP_I386_LIB)) continue;
    Probe probe(probe_argv(prog, {"hold"}));
    Held h;
    ASSERT_TRUE(parse_held(probe.line(), &h));
    // Three sockets made, two of them streams; two binds, one listen, one
    // connect; SO_REUSEADDR set once.
    const std::map<std::string, uint32_t> want = {
        {"socket_created", 3}, {"socket_stream", 2}, {"socket_dgram", 1}, {"bind_stack", 2},
        {"listen_stack", 1},   {"connect_stack", 1}, {"setsockopt_stack", 1}};
    json j = stats_json(h.pid);
    EXPECT_EQ(j["pid"], h.pid);
    for (const auto &kv : want) EXPECT_EQ(j["counters"][kv.first], kv.second) << kv.first << "\n" << j.dump(2);
    for (const auto &kv : j["counters"].items()) EXPECT_GT(kv.value().get<uint32_t>(), 0u) << kv.key();
    EXPECT_EQ(j["counters"].count("send_called"), 0u) << "a zero counter is left out";
    json all = stats_json(h.pid, {"--all"});
    EXPECT_EQ(all["counters"]["send_called"], 0u);
    EXPECT_GT(all["counters"].size(), 100u);

    Result text = tcpclt({"stats", "--dir", dir(), std::to_string(h.pid)});
    EXPECT_EQ(text.code(), 0) << text.err;
    std::vector<std::string> lines = lines_of(text.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "pid " + std::to_string(h.pid) + " (" + std::string(prog).substr(std::string(prog).rfind('/') + 1) +
                            "), registered with the stackd for " + dir());
    bool shown = false;
    for (const std::string &l : lines) shown = shown || (l.compare(0, 15, "socket_created ") == 0 && l.back() == '3');
    EXPECT_TRUE(shown) << text.out;

    // A forked child counts on a page of its own from its registration on:
    // its registration clears its counters, not its parent's.
    int child = 0;
    ASSERT_EQ(sscanf(probe.say("fork").c_str(), "child %d", &child), 1);
    json c = stats_json(child);
    EXPECT_EQ(c["counters"]["socket_created"], 1) << c.dump(2);
    EXPECT_EQ(c["counters"]["child_init_done"], 1) << c.dump(2);
    json p = stats_json(h.pid);
    EXPECT_EQ(p["counters"]["socket_created"], 3) << p.dump(2);
    EXPECT_EQ(p["counters"]["fork_answered"], 1) << p.dump(2);
    EXPECT_EQ(p["counters"].count("child_init_done"), 0u) << p.dump(2);
    kill(child, SIGKILL);
    EXPECT_EQ(probe.end(), 0);
  }
}

TEST_F(StatusTest, WatchShowsDeltasThatAddUpToTheSends) {
  // A kernel socket that takes the datagrams (and lets its buffer overflow).
  int sink = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sink, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(sink, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(sink, reinterpret_cast<struct sockaddr *>(&a), &len), 0);
  Probe sender(probe_argv(PROBE64, {"send", std::to_string(ntohs(a.sin_port))}));
  int pid = 0;
  ASSERT_EQ(sscanf(sender.line().c_str(), "pid %d", &pid), 1);
  Probe watch({TCPCLT_BIN, "stats", "--dir", dir(), "--watch", "0.05", "--json", std::to_string(pid)});

  // Four bursts, each one made once the watch has shown the one before, so
  // that each ends in a sample of its own whatever the machine's load.
  constexpr int kBursts = 4, kBurst = 2500;
  uint64_t sum = 0;
  int samples = 0, with_sends = 0;
  json last;
  auto next_sample = [&]() {
    std::string l = watch.line();
    json j = json::parse(l, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << l;
    if (j.is_discarded()) return false;
    EXPECT_EQ(j["sample"], samples);
    samples++;
    uint64_t d = j["deltas"].value("send_called", 0u);
    sum += d;
    with_sends += d != 0;
    last = j;
    return true;
  };
  for (int b = 1; b <= kBursts; b++) {
    ASSERT_EQ(sender.say("send " + std::to_string(kBurst)), "sent " + std::to_string(b * kBurst));
    while (last.is_null() || last["counters"].value("send_called", 0u) < static_cast<uint32_t>(b * kBurst))
      ASSERT_TRUE(next_sample());
    EXPECT_EQ(last["counters"]["send_called"], b * kBurst) << "each send counted once";
  }
  EXPECT_EQ(sum, static_cast<uint64_t>(kBursts * kBurst));
  EXPECT_GE(with_sends, kBursts);
  // The process's end ends the watch.
  EXPECT_EQ(sender.end(), 0);
  while (!watch.line().empty()) {
  }
  close(sink);
}

TEST_F(StatusTest, BadInputGetsOneLineAndAFailingStatusAtOnce) {
  // A pid that no process has: above every pid in use.
  pid_t unused = 4194303;
  while (exists("/proc/" + std::to_string(unused))) unused--;
  std::string empty = top() + "/empty";
  ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
  // What a killed stackd leaves: its socket, nothing listening, and its pid
  // file naming a process that has gone.
  std::string stale = top() + "/stale";
  ASSERT_EQ(mkdir(stale.c_str(), 0700), 0);
  int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s/hub", stale.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
  close(s);
  ASSERT_TRUE(run_cmd({"/bin/sh", "-c", "echo " + std::to_string(unused) + " > " + stale + "/stackd.pid"}).code() == 0);

  std::string self = std::to_string(getpid());
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"stats", "--dir", dir(), std::to_string(unused)}, 1, "tcpclt: no process has pid " + std::to_string(unused)},
      {{"stats", "--dir", dir(), self}, 1,
       "tcpclt: pid " + self + " (status_test) is not registered with the stackd for " + dir()},
      {{"status", "--dir", empty}, 1, "tcpclt: no stackd runs for " + empty},
      {{"stats", "--dir", empty, self}, 1, "tcpclt: no stackd runs for " + empty},
      {{"status", "--dir", stale}, 1,
       "tcpclt: no stackd runs for " + stale + ": its socket was left by a stackd that ended (pid " +
           std::to_string(unused) + ")"},
      {{"status", "--dir", top() + "/none"}, 1,
       "tcpclt: no stackd runs for " + top() + "/none: there is no such directory"},
      {{"stats", "--dir", dir()}, 2, "tcpclt stats: no PID given"},
      {{"stats", "--dir", dir(), "0"}, 2, "tcpclt stats: '0' is no pid"},
      {{"stats", "--dir", dir(), "--watch", "0", self}, 2,
       "tcpclt stats: --watch takes an interval from 0.01 to 86400 seconds"},
      {{"status", "--dir", dir(), "extra"}, 2, "tcpclt status: unexpected argument 'extra'"},
  };
  for (const Case &c : cases) {
    std::string shown;
    for (const std::string &a : c.args) shown += " " + a;
    SCOPED_TRACE("tcpclt" + shown);
    int64_t t0 = now_ms();
    Result r = tcpclt(c.args);
    ASSERT_FALSE(r.timed_out);
    EXPECT_LT(now_ms() - t0, 10000);
    EXPECT_EQ(r.code(), c.code);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), c.code == 2 ? 2u : 1u) << r.err;
    EXPECT_EQ(lines[0], c.err);
  }

  // A stackd that is there but does not answer (stopped) is reported as such
  // after the bounded wait, not waited for.
  pid_t stackd = read_pid(path("stackd.pid"));
  ASSERT_EQ(kill(stackd, SIGSTOP), 0);
  Result r = tcpclt({"status", "--dir", dir()});
  kill(stackd, SIGCONT);
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.err, "tcpclt: the stackd for " + dir() + " does not answer\n");
}

}  // namespace
}  // namespace tcpclt_test
