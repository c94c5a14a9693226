// qelto-bench: the agent's forwarding side by side with `ssh -N -L` through
// the same private OpenSSH sshd. See bench/README.md; run it with bench/run.sh.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "delay_proxy.h"
#include "testing/dev_relay.h"
#include "testing/keys.h"
#include "testing/process.h"
#include "testing/services.h"
#include "testing/ssh_tool.h"
#include "testing/sshd.h"
#include "testing/temp_dir.h"
#include "util/format.h"

namespace qelto::bench {
namespace {

using namespace qelto::testing;
using Clock = std::chrono::steady_clock;

#ifndef QELTO_BENCH_FORWARD_PATH
#error "QELTO_BENCH_FORWARD_PATH must name the qelto-bench-forward binary"
#endif

// In --ciphers: the sshd offers its default list, the agent its own order,
// and `ssh -L` is given the cipher that is fastest for it here.
constexpr const char* kDefaultCipher = "default";
// Used only in the "default" case: the agent keeps its own cipher offer while `ssh -L` gets this
// cipher, so both sides run at their best setting.
constexpr const char* kBestSshCipher = "aes128-gcm@openssh.com";

// Converts any steady_clock span to fractional seconds, so callers can turn it into ms (×1000) or
// µs (×1e6).
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The 1-, 5- and 15-minute load averages, as /proc/loadavg gives them.
std::string LoadAverage() {
  // Called once when the benchmark starts and again in write(), so the report can show how busy
  // the machine was around the run.
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Every setup or measurement failure goes through here and ends the whole run with status 1; no
// partial report is written.
void Die(const std::string& what) {
  std::fprintf(stderr, "qelto-bench: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a Result or ends the run, with `what` naming the step that failed in the message.
template <class T>
T Must(Result<T> r, const char* what) {
  if (!r.ok()) Die(std::string(what) + ": " + r.error().message());
  return std::move(r).value();
}

// --- process figures from /proc --------------------------------------------

double CpuSeconds(pid_t pid) {
  // Reads the whole stat line. If the process is gone the line is empty, no ')' is found, and the
  // result is 0.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(f, stat);
  // The command name sits in parentheses and may itself hold spaces or ')', so parsing starts
  // after the last ')'. The +2 skips ") ", which puts field 3 (state) first in the stream.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields after the command: state(3) ... utime(14) stime(15).
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  // utime and stime are in clock ticks; for example 250 + 50 ticks at 100 ticks per second gives
  // 3.0 CPU seconds.
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Returns the resident set size in KiB, or 0 if the file cannot be read or has no VmRSS line.
long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // A line such as "VmRSS:    1234 kB" becomes 1234: stol skips the leading blanks and stops at
    // " kB".
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// --- forwarders -----------------------------------------------------------------

enum class Tool { kAgent, kSsh };
// The label printed in progress lines and notes for each tool.
const char* Name(Tool t) { return t == Tool::kAgent ? "agent" : "ssh -L"; }

// Shared by every forwarder start: the key seed and the files written from it, the sshd login
// user, and the temp directory that holds logs and known_hosts files.
struct Setup {
  std::string seed;
  std::string seedFile;
  std::string keyFile;
  std::string user;
  TempDir* dir = nullptr;
};

// One running forwarder: 127.0.0.1:localPort -> target through the relay.
class Forwarder {
 public:
  // Destroying a forwarder stops its process, so each measurement's forwarder lives exactly as
  // long as its unique_ptr.
  virtual ~Forwarder() = default;
  virtual pid_t pid() const = 0;
  virtual uint16_t localPort() const = 0;
};

// Runs qelto-bench-forward as a child process. Its stdin pipe is the stop signal, and its stdout
// carries the single "ready" line.
class AgentForwarder : public Forwarder {
 public:
  static std::unique_ptr<AgentForwarder> Start(const Setup& s, const std::string& user, const std::string& relayAddr,
                                               const std::string& hostKey, const std::string& targetHost,
                                               uint16_t targetPort) {
    auto f = std::make_unique<AgentForwarder>();
    uint16_t port = Must(FreePort(), "free port");
    int in[2], out[2];
    // O_CLOEXEC keeps these pipe ends out of other children. Spawn is given the child's ends
    // explicitly.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) Die("pipe");
    UniqueFd inR(in[0]), outW(out[1]);
    // The parent keeps the write end of the child's stdin. Closing it later is what ends the
    // child.
    f->stdin_.Reset(in[1]);
    UniqueFd outR(out[0]);
    // The agent logs a few lines per connection; they go to a file, the way
    // the agent's standard error would go somewhere.
    UniqueFd log(::open(s.dir->File("agent.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    // The child's arguments follow its usage line: ADDR HOSTKEY USER SEEDFILE LOCALPORT TARGETHOST
    // TARGETPORT. Its stdin, stdout and stderr are the pipe ends and the log.
    f->pid_ = Must(Spawn({QELTO_BENCH_FORWARD_PATH, relayAddr, hostKey, user, s.seedFile,
                          std::to_string(port), targetHost, std::to_string(targetPort)},
                         inR.get(), outW.get(), log.get()),
                   "start qelto-bench-forward");
    // Closes the parent's copy of the stdout write end. If the child exits before printing, read
    // then returns 0 instead of waiting on a writer that still exists.
    outW.Reset();
    // Waits up to 30 s for output. A timeout, an EOF or a first line other than "ready" all end
    // the run.
    pollfd p{outR.get(), POLLIN, 0};
    // One byte is kept back (sizeof buf - 1 in the read), so the zeroed buffer always stays
    // NUL-terminated for the string compare.
    char buf[16] = {};
    if (::poll(&p, 1, 30000) <= 0 || ::read(outR.get(), buf, sizeof buf - 1) <= 0 ||
        std::string(buf).rfind("ready", 0) != 0) {
      Die("qelto-bench-forward did not get ready; see " + s.dir->File("agent.log"));
    }
    // The port was picked before the spawn and handed to the child, so the parent already knows
    // where the child listens.
    f->port_ = port;
    return f;
  }
  // The child reads stdin until EOF and then closes the core. The destructor gives it 10 s and
  // only then kills it, so a clean disconnect is tried first.
  ~AgentForwarder() override {
    stdin_.Reset();  // asks it to disconnect and end
    // If the bounded wait reports -1, the child gets SIGKILL and is waited for again with -1, so
    // it is reaped either way.
    if (WaitChild(pid_, 10000) == -1) {
      ::kill(pid_, SIGKILL);
      WaitChild(pid_, -1);
    }
  }
  pid_t pid() const override { return pid_; }
  uint16_t localPort() const override { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  UniqueFd stdin_;
};

// Wraps an `ssh -N -L` process started by SshForward. Its pid and local port come straight from
// that object.
class SshForwarder : public Forwarder {
 public:
  // An empty cipher leaves the choice to ssh and the server.
  static std::unique_ptr<SshForwarder> Start(const Setup& s, const std::string& user, const std::string& relayAddr,
                                             const std::string& hostKey, const std::string& targetHost,
                                             uint16_t targetPort, const std::string& cipher) {
    // One known_hosts file per relay port (the text after the last ':'), so each sshd or delay
    // proxy address gets its own host key entry.
    std::string known = s.dir->File("known_hosts_" + relayAddr.substr(relayAddr.rfind(':') + 1));
    if (auto st = WriteKnownHosts(known, relayAddr, hostKey); !st.ok()) Die(st.error().message());
    std::vector<std::string> extra;
    // Only a non-empty cipher adds "-c"; the development relay path passes "".
    if (!cipher.empty()) extra = {"-c", cipher};
    SshLogin login{relayAddr, user, s.keyFile, known, extra};
    auto f = std::make_unique<SshForwarder>();
    f->fwd_ = Must(SshForward::Start(login, Format("%s:%d", targetHost, targetPort)), "ssh -L");
    return f;
  }
  pid_t pid() const override { return fwd_->pid(); }
  uint16_t localPort() const override { return fwd_->localPort(); }

 private:
  std::unique_ptr<SshForward> fwd_;
};

// --- workloads -------------------------------------------------------------------

void PutCount(uint8_t* out, uint64_t n) {
  // Writes n big-endian in 8 bytes; n = 0x0102 gives out[6] = 1 and out[7] = 2. Upload decodes the
  // sink's reply in the same order.
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(n >> (56 - 8 * i));
}

// Downloads `bytes` from the source through the forward; checks every byte.
// Returns the seconds from connect to the last byte.
double Download(uint16_t port, uint64_t bytes) {
  // Built once and reused by every call: 128 KiB of the source's pattern, which is twice its 64
  // KiB period, so any window of up to 64 KiB starting in the first period can be compared in one
  // memcmp.
  static const std::vector<uint8_t> pattern = [] {
    std::vector<uint8_t> p(128 * 1024);
    for (size_t i = 0; i < p.size(); ++i) p[i] = SinkSourceServer::SourcePattern(i);
    return p;
  }();
  // The clock starts before connect, so the figure includes connection setup and the request as
  // well as the transfer.
  auto start = Clock::now();
  UniqueFd fd = Must(ConnectLoopback(port), "connect");
  // The request is one command byte 'S' followed by the 8-byte count.
  uint8_t hdr[9] = {'S'};
  PutCount(hdr + 1, bytes);
  if (!WriteAll(fd.get(), hdr, 9).ok()) Die("download request");
  std::vector<uint8_t> buf(1 << 20);
  uint64_t got = 0;
  while (got < bytes) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) Die("download stalled");
    // Never asks for more than is still owed, so bytes past the requested count are never read.
    ssize_t n = ::recv(fd.get(), buf.data(), std::min<uint64_t>(buf.size(), bytes - got), 0);
    if (n <= 0) Die(Format("download ended after %d bytes", got));
    // The pattern repeats every 64 KiB; compare in pieces that stay inside
    // the doubled copy.
    size_t off = 0;
    while (off < size_t(n)) {
      // Worked case: got = 65000 and n = 100000 give a first piece at offset 65000 of length 65536
      // (ending at 130535, inside 131072), then a piece at 65000 of length 34464.
      size_t at = (got + off) % 65536;
      size_t len = std::min<size_t>(size_t(n) - off, 65536);
      if (std::memcmp(buf.data() + off, pattern.data() + at, len) != 0) Die("download: wrong bytes");
      off += len;
    }
    got += uint64_t(n);
  }
  return Seconds(Clock::now() - start);
}

// Uploads `bytes` to the sink through the forward and waits for its count.
double Upload(uint16_t port, uint64_t bytes) {
  // A fixed pseudo-random 1 MiB block (seed 42), the same on every run and every call. Random
  // bytes mean the figures are not helped by any compression.
  static const std::string block = [] {
    std::string b(1 << 20, '\0');
    std::mt19937 gen(42);
    for (auto& c : b) c = char(gen());
    return b;
  }();
  auto start = Clock::now();
  UniqueFd fd = Must(ConnectLoopback(port), "connect");
  // 'K' asks the sink to count the bytes that follow. The sink answers with an 8-byte big-endian
  // count.
  uint8_t hdr[9] = {'K'};
  PutCount(hdr + 1, bytes);
  if (!WriteAll(fd.get(), hdr, 9).ok()) Die("upload request");
  uint64_t sent = 0;
  while (sent < bytes) {
    // Sends in whole blocks and a short last piece; for example 2.5 MiB goes out as 1 MiB, 1 MiB
    // and 0.5 MiB.
    size_t n = size_t(std::min<uint64_t>(block.size(), bytes - sent));
    if (auto st = WriteAll(fd.get(), block.data(), n, 120000); !st.ok()) Die("upload: " + st.error().message());
    sent += n;
  }
  uint8_t reply[8];
  if (!ReadExactly(fd.get(), reply, 8, 120000).ok()) Die("upload: no count");
  uint64_t count = 0;
  // The clock stops only after the sink confirms the count, so bytes still sitting in the
  // forwarder's buffers are included.
  for (uint8_t b : reply) count = (count << 8) | b;
  if (count != bytes) Die("upload: wrong count");
  return Seconds(Clock::now() - start);
}

// connect + 1-byte echo + close; false on any failure.
bool EchoOnce(uint16_t port) {
  // Each call opens a fresh connection, so through a forwarder every call costs a full new
  // forwarded channel.
  auto fd = ConnectLoopback(port);
  if (!fd.ok()) return false;
  char c = 'x', r = 0;
  if (!WriteAll(fd->get(), &c, 1, 30000).ok()) return false;
  if (!ReadExactly(fd->get(), &r, 1, 30000).ok()) return false;
  return r == c;
}

// --- results ---------------------------------------------------------------------

struct Row {
  // A row collects one sample per round for each tool. The table shows their medians, and the "All
  // samples" list shows every value.
  Row(std::string g, std::string n, std::string u) : group(std::move(g)), name(std::move(n)), unit(std::move(u)) {}
  std::string group;
  std::string name;
  std::string unit;
  std::vector<double> agent, ssh;

  // Takes a copy so the sort does not reorder the stored samples. Even counts average the middle
  // two: {1, 3, 5, 7} gives 4. No samples gives NaN.
  static double Median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  }
  double a() const { return Median(agent); }
  double s() const { return Median(ssh); }
  // The agent's figure against ssh's, as "how good", so > 1 is better for
  // throughput and < 1 is better for costs.
  double ratio() const { return a() / s(); }
};

// NaN, for example a median or ratio with no samples behind it, prints as "-".
std::string Fixed(double v, int digits) {
  if (std::isnan(v)) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

struct Options {
  // 1 GiB per transfer by default.
  uint64_t bytes = 1ull << 30;
  int rounds = 3;
  int setupConns = 1000;
  int parallel = 100;
  int idleConns = 1000;
  int roundTrips = 5000;
  std::string out;
  bool quick = false;
  std::vector<std::string> ciphers = {"chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com", kDefaultCipher};
  // Added round-trip times in ms; 0 means straight loopback with no delay proxy.
  std::vector<int> rttsMs = {0, 10, 40};
  // The parts run in the fixed order of Run(), whatever order --only lists them in.
  std::vector<std::string> parts = {"throughput", "setup", "roundtrip", "devrelay", "idle"};
  bool wants(const std::string& part) const {
    return std::find(parts.begin(), parts.end(), part) != parts.end();
  }
};

// Splits on commas and drops empty items, so "a,,b," gives {a, b}.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

class Bench {
 public:
  explicit Bench(Options o) : opts_(std::move(o)) {}
  void Run();

 private:
  // A forwarder through the benchmark's sshd, to the local service on `targetPort`.
  std::unique_ptr<Forwarder> start(Tool t, const std::string& relayAddr, const std::string& hostKey,
                                   uint16_t targetPort, const std::string& cipher) {
    if (t == Tool::kAgent) {
      return AgentForwarder::Start(setup_, setup_.user, relayAddr, hostKey, "127.0.0.1", targetPort);
    }
    return SshForwarder::Start(setup_, setup_.user, relayAddr, hostKey, "127.0.0.1", targetPort, cipher);
  }
  // A forwarder through the development relay to its device "echo".
  std::unique_ptr<Forwarder> startDevRelay(Tool t) {
    if (t == Tool::kAgent) {
      // Logs in as "qelto" and asks for device "echo" on port 7. The relay maps that name to the
      // echo service through its account targets.
      return AgentForwarder::Start(setup_, "qelto", devRelay_->addr(), devRelay_->hostKeyLine(), "echo", 7);
    }
    return SshForwarder::Start(setup_, "qelto", devRelay_->addr(), devRelay_->hostKeyLine(), "echo", 7, "");
  }
  // Sequential connect + echo + close, and single-connection round trips, on
  // `fwd`, into the rows named with `where`.
  void latencyRows(Tool t, Forwarder* fwd, Row& seqMean, Row& seqP99, Row& rtP50, Row& rtP99);
  void connectionSetupDevRelay();
  void throughput();
  void connectionSetup();
  void roundTrip();
  void idleConnections();
  void write();

  Options opts_;
  Setup setup_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<SinkSourceServer> sink_;
  std::unique_ptr<EchoServer> echo_;
  std::vector<Row> rows_;
  std::vector<std::string> notes_;
  // Keyed by the same strings as Options::ciphers, including "default", so sshds_[cipher] finds
  // the server started for that entry.
  std::map<std::string, std::unique_ptr<Sshd>> sshds_;  // one per cipher
  std::unique_ptr<DevRelay> devRelay_;
  // Initialised when the Bench is built, before Run starts any server or forwarder.
  std::string loadAtStart_ = LoadAverage();
};

// Tools in the order of round `r`: alternating which one goes first.
std::vector<Tool> Order(int r) {
  // Round 0 runs the agent first, round 1 runs ssh first, and so on. This spreads any drift across
  // the run evenly between the tools.
  return r % 2 == 0 ? std::vector<Tool>{Tool::kAgent, Tool::kSsh} : std::vector<Tool>{Tool::kSsh, Tool::kAgent};
}

void Bench::throughput() {
  // Converts the transfer size to GiB so CPU seconds can be given per GiB; 2.4 CPU s on a 1 GiB
  // transfer is 2.4 CPU s/GiB.
  const double gib = double(opts_.bytes) / double(1ull << 30);
  for (const auto& cipher : opts_.ciphers) {
    Sshd* sshd = sshds_[cipher].get();
    // The agent's own choice against ssh's fastest setting; with added round
    // trip time the window, not the cipher, bounds both, so loopback only.
    const bool agentDefault = cipher == kDefaultCipher;
    // For the "default" sshd, ssh is pinned to kBestSshCipher while the agent keeps its own offer.
    // Otherwise both tools use the one cipher that sshd offers.
    const std::string sshCipher = agentDefault ? std::string(kBestSshCipher) : cipher;
    const std::string label =
        agentDefault ? Format("agent's default cipher vs ssh -L %s", kBestSshCipher) : cipher;
    for (int rtt : opts_.rttsMs) {
      // The default-cipher comparison is taken on loopback only.
      if (agentDefault && rtt > 0) continue;
      std::unique_ptr<DelayProxy> proxy;
      std::string relayAddr = sshd->addr();
      if (rtt > 0) {
        // rtt * 500 µs is half the round-trip time: 10 ms gives a 5000 µs delay.
        proxy = Must(DelayProxy::Start(sshd->port(), std::chrono::microseconds(rtt * 500)), "delay proxy");
        relayAddr = Format("127.0.0.1:%d", proxy->port());
      }
      std::string path = rtt > 0 ? Format("%d ms RTT", rtt) : std::string("loopback");
      for (bool down : {true, false}) {
        // Speed and CPU rows share one case name but sit in different groups, so they land in
        // separate tables.
        Row speed{"throughput", Format("%s %s, %s", down ? "download" : "upload", path, label), "MiB/s"};
        Row cpu{"cpu", Format("%s %s, %s", down ? "download" : "upload", path, label), "CPU s/GiB"};
        for (int r = 0; r < opts_.rounds; ++r) {
          for (Tool t : Order(r)) {
            // A fresh forwarder per sample, so no state carries over from an earlier transfer.
            auto fwd = start(t, relayAddr, sshd->hostKeyLine(), sink_->port(), sshCipher);
            // Read after start returns, so login and start-up CPU are left out of the figure.
            double cpu0 = CpuSeconds(fwd->pid());
            double secs = down ? Download(fwd->localPort(), opts_.bytes) : Upload(fwd->localPort(), opts_.bytes);
            double cpuUsed = CpuSeconds(fwd->pid()) - cpu0;
            // For example 1024 MiB in 2 s gives 512 MiB/s.
            double mibs = double(opts_.bytes) / double(1 << 20) / secs;
            (t == Tool::kAgent ? speed.agent : speed.ssh).push_back(mibs);
            (t == Tool::kAgent ? cpu.agent : cpu.ssh).push_back(cpuUsed / gib);
            std::fprintf(stderr, "  %-7s %-60s %8.1f MiB/s  %5.2f CPU s/GiB\n", Name(t), speed.name.c_str(), mibs,
                         cpuUsed / gib);
          }
        }
        // Rows are stored only after all rounds, so a Die mid-way leaves no half-filled row.
        rows_.push_back(speed);
        rows_.push_back(cpu);
      }
    }
  }
}

// Sequential connect + 1-byte echo + close: the milliseconds of each.
std::vector<double> SequentialSetups(uint16_t port, int n, int* failed) {
  // Failed attempts are timed and kept as well, and the caller counts them through `failed`.
  std::vector<double> ms;
  ms.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    // Each iteration is a full connect, echo and close on a new connection.
    if (!EchoOnce(port)) ++*failed;
    ms.push_back(Seconds(Clock::now() - t0) * 1000);
  }
  return ms;
}

// 1-byte round trips on one open connection: the microseconds of each.
std::vector<double> RoundTrips(uint16_t port, int n) {
  std::vector<double> us;
  // One connection for all trips, so only per-message forwarding cost is measured, not setup.
  UniqueFd fd = Must(ConnectLoopback(port), "connect");
  char c = 'r', back = 0;
  // A few first trips warm the path up (channel window, caches).
  for (int i = 0; i < 20; ++i) {
    if (!WriteAll(fd.get(), &c, 1, 30000).ok() || !ReadExactly(fd.get(), &back, 1, 30000).ok()) Die("round trip");
  }
  us.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    // Any failure or a wrong echo byte ends the run, unlike SequentialSetups, which only counts
    // failures.
    if (!WriteAll(fd.get(), &c, 1, 30000).ok() || !ReadExactly(fd.get(), &back, 1, 30000).ok() || back != c) {
      Die("round trip");
    }
    us.push_back(Seconds(Clock::now() - t0) * 1e6);
  }
  return us;
}

double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  // An empty vector gives NaN rather than dividing by zero.
  return v.empty() ? NAN : sum / double(v.size());
}

// Nearest-rank percentile on a sorted copy. With 1000 samples p99 is index ceil(990) - 1 = 989;
// with 5 samples p50 is index 2; p = 0 takes index 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t i = size_t(std::ceil(p / 100 * double(v.size()))) ;
  return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
}

// Shell loops that keep every core busy, at the same priority as everything
// else, until they are killed.
class Busy {
 public:
  // One spinning shell per requested core. They are started only after the forwarder is up, so its
  // start-up does not compete with them.
  explicit Busy(unsigned cores) {
    for (unsigned i = 0; i < cores; ++i) {
      pids_.push_back(Must(Spawn({"/bin/sh", "-c", "while :; do :; done"}), "busy loop"));
    }
  }
  // SIGKILL and a reap for each loop, so no busy process outlives the measurement.
  ~Busy() {
    for (pid_t p : pids_) {
      ::kill(p, SIGKILL);
      WaitChild(p, -1);
    }
  }

 private:
  std::vector<pid_t> pids_;
};

void Bench::connectionSetup() {
  // Setup, round-trip and idle figures all use the first listed cipher's sshd.
  const std::string cipher = opts_.ciphers.front();
  Sshd* sshd = sshds_[cipher].get();
  Row seq{"setup", Format("%d sequential connect + 1-byte echo + close, mean", opts_.setupConns), "ms"};
  Row seq99{"setup", Format("%d sequential connect + 1-byte echo + close, p99", opts_.setupConns), "ms"};
  Row par{"setup", Format("%d connections, %d in parallel, wall time", opts_.setupConns, opts_.parallel), "s"};
  for (int r = 0; r < opts_.rounds; ++r) {
    for (Tool t : Order(r)) {
      // Targets the echo service, so each connection needs one tiny echo and no bulk data.
      auto fwd = start(t, sshd->addr(), sshd->hostKeyLine(), echo_->port(), cipher);
      int failed = 0;
      auto ms = SequentialSetups(fwd->localPort(), opts_.setupConns, &failed);
      if (failed) notes_.push_back(Format("%s: %d of %d sequential echoes failed", Name(t), failed, opts_.setupConns));
      (t == Tool::kAgent ? seq.agent : seq.ssh).push_back(Mean(ms));
      (t == Tool::kAgent ? seq99.agent : seq99.ssh).push_back(Percentile(ms, 99));

      // `next` hands out tickets. Each thread claims one with fetch_add until setupConns are
      // taken, so exactly setupConns echoes run across all threads.
      std::atomic<int> next{0}, good{0};
      auto t0 = Clock::now();
      std::vector<std::thread> threads;
      for (int w = 0; w < opts_.parallel; ++w) {
        // The workers capture fwd and the counters by reference. All of them are joined before the
        // next line reads the wall time.
        threads.emplace_back([&] {
          while (next.fetch_add(1) < opts_.setupConns) good += EchoOnce(fwd->localPort());
        });
      }
      for (auto& th : threads) th.join();
      // The wall time covers thread creation and all parallel echoes.
      double wall = Seconds(Clock::now() - t0);
      if (good != opts_.setupConns) notes_.push_back(Format("%s: %d of %d parallel echoes failed", Name(t), opts_.setupConns - good.load(), opts_.setupConns));
      (t == Tool::kAgent ? par.agent : par.ssh).push_back(wall);
      std::fprintf(stderr, "  %-7s setup: %.3f ms sequential (p99 %.3f), %.2f s for %d with %d parallel\n", Name(t),
                   Mean(ms), Percentile(ms, 99), wall, opts_.setupConns, opts_.parallel);
    }
  }
  rows_.push_back(seq);
  rows_.push_back(seq99);
  rows_.push_back(par);
}

void Bench::roundTrip() {
  const std::string cipher = opts_.ciphers.front();
  Sshd* sshd = sshds_[cipher].get();
  for (bool loaded : {false, true}) {
    const char* how = loaded ? ", both cores busy with another process" : "";
    Row p50{"roundtrip", Format("%d 1-byte round trips on one connection%s, p50", opts_.roundTrips, how), "us"};
    Row p99{"roundtrip", Format("%d 1-byte round trips on one connection%s, p99", opts_.roundTrips, how), "us"};
    for (int r = 0; r < opts_.rounds; ++r) {
      for (Tool t : Order(r)) {
        auto fwd = start(t, sshd->addr(), sshd->hostKeyLine(), echo_->port(), cipher);
        std::optional<Busy> busy;
        // hardware_concurrency may report 0, so at least 2 busy loops are started.
        if (loaded) busy.emplace(std::max(2u, std::thread::hardware_concurrency()));
        auto us = RoundTrips(fwd->localPort(), opts_.roundTrips);
        // Stopped before the percentiles and the next forwarder start, so only the round trips
        // themselves run under load.
        busy.reset();
        (t == Tool::kAgent ? p50.agent : p50.ssh).push_back(Percentile(us, 50));
        (t == Tool::kAgent ? p99.agent : p99.ssh).push_back(Percentile(us, 99));
        std::fprintf(stderr, "  %-7s round trip%s: p50 %.0f us, p99 %.0f us\n", Name(t), how, Percentile(us, 50),
                     Percentile(us, 99));
      }
    }
    rows_.push_back(p50);
    rows_.push_back(p99);
  }
}

// The same setup and round-trip figures through the development relay (a
// libssh server), the agent against `ssh -L` logged in to the same relay.
void Bench::connectionSetupDevRelay() {
  // Uses the same seed as the sshd key file, so both tools can log in with one key.
  DevRelayAccount account;
  account.keySeed = setup_.seed;
  account.userID = 1;
  account.username = "bench";
  // The device "echo" resolves to the local echo service's port, matching the "echo" target used
  // by startDevRelay.
  account.targets = {{"echo", Format("127.0.0.1:%d", echo_->port())}};
  DevRelayOptions o;
  o.accounts = {account};
  devRelay_ = Must(DevRelay::Start(o), "development relay");

  Row seq{"devrelay", Format("%d sequential connect + 1-byte echo + close, mean", opts_.setupConns), "ms"};
  Row seq99{"devrelay", Format("%d sequential connect + 1-byte echo + close, p99", opts_.setupConns), "ms"};
  Row p50{"devrelay", Format("%d 1-byte round trips on one connection, p50", opts_.roundTrips), "us"};
  Row p99{"devrelay", Format("%d 1-byte round trips on one connection, p99", opts_.roundTrips), "us"};
  for (int r = 0; r < opts_.rounds; ++r) {
    for (Tool t : Order(r)) {
      // A fresh login to the development relay for each tool and round.
      auto fwd = startDevRelay(t);
      int failed = 0;
      auto ms = SequentialSetups(fwd->localPort(), opts_.setupConns, &failed);
      if (failed) notes_.push_back(Format("%s, development relay: %d of %d sequential echoes failed", Name(t), failed, opts_.setupConns));
      // Round trips run on the same forwarder right after the sequential setups.
      auto us = RoundTrips(fwd->localPort(), opts_.roundTrips);
      (t == Tool::kAgent ? seq.agent : seq.ssh).push_back(Mean(ms));
      (t == Tool::kAgent ? seq99.agent : seq99.ssh).push_back(Percentile(ms, 99));
      (t == Tool::kAgent ? p50.agent : p50.ssh).push_back(Percentile(us, 50));
      (t == Tool::kAgent ? p99.agent : p99.ssh).push_back(Percentile(us, 99));
      std::fprintf(stderr, "  %-7s development relay: setup %.3f ms (p99 %.3f), round trip p50 %.0f us, p99 %.0f us\n",
                   Name(t), Mean(ms), Percentile(ms, 99), Percentile(us, 50), Percentile(us, 99));
    }
  }
  // The same client straight to the echo service, for scale.
  int failed = 0;
  // A baseline with no forwarder at all. It goes into the notes rather than the table, since it
  // has no agent/ssh pair.
  auto ms = SequentialSetups(echo_->port(), opts_.setupConns, &failed);
  auto us = RoundTrips(echo_->port(), opts_.roundTrips);
  notes_.push_back(Format("Straight to the echo service, no forwarder: setup %s ms mean (p99 %s), round trip p50 %s us, p99 %s us.",
                          Fixed(Mean(ms), 3), Fixed(Percentile(ms, 99), 3), Fixed(Percentile(us, 50), 0),
                          Fixed(Percentile(us, 99), 0)));
  rows_.push_back(seq);
  rows_.push_back(seq99);
  rows_.push_back(p50);
  rows_.push_back(p99);
  // Stops the relay once its rows are stored.
  devRelay_.reset();
}

void Bench::idleConnections() {
  const std::string cipher = opts_.ciphers.front();
  Sshd* sshd = sshds_[cipher].get();
  // Each idle connection needs descriptors in this process, the forwarder and sshd. Run() raises
  // the descriptor limit for this.
  const int n = opts_.idleConns;
  Row rss{"idle", Format("RSS per idle connection (%d open)", n), "KiB"};
  Row rssTotal{"idle", Format("RSS with %d idle connections", n), "KiB"};
  Row cpu{"idle", Format("CPU while %d connections idle for 5 s", n), "CPU s"};
  for (int r = 0; r < opts_.rounds; ++r) {
    for (Tool t : Order(r)) {
      auto fwd = start(t, sshd->addr(), sshd->hostKeyLine(), echo_->port(), cipher);
      // A first connection, so that start-up allocations are in the base.
      if (!EchoOnce(fwd->localPort())) Die("idle: first echo failed");
      long base = RssKiB(fwd->pid());
      std::vector<UniqueFd> conns;
      for (int i = 0; i < n; ++i) {
        auto fd = ConnectLoopback(fwd->localPort());
        if (!fd.ok()) Die("idle: connect: " + fd.error().message());
        // Each connection echoes one byte before it is kept, so it is known to be open through the
        // forwarder when RSS is read.
        char c = char('a' + i % 26), back = 0;
        if (!WriteAll(fd->get(), &c, 1).ok() || !ReadExactly(fd->get(), &back, 1).ok() || back != c) {
          Die(Format("idle: connection %d did not echo", i));
        }
        conns.push_back(std::move(fd).value());
      }
      // Per-connection cost is (full - base) / n: base 8000 KiB, full 9000 KiB and n = 1000 give
      // 1.0 KiB per connection.
      long full = RssKiB(fwd->pid());
      double cpu0 = CpuSeconds(fwd->pid());
      // Idle on purpose: the figure is what the process spends while nothing moves.
      std::this_thread::sleep_for(std::chrono::seconds(5));
      double idleCpu = CpuSeconds(fwd->pid()) - cpu0;
      // Every connection still carries its own data byte for byte.
      std::mt19937 gen(static_cast<uint32_t>(r));
      int exact = 0;
      // The payloads are written and read back one connection at a time.
      for (auto& fd : conns) {
        std::string data(512, '\0');
        for (auto& ch : data) ch = char(gen());
        std::string back(data.size(), '\0');
        if (WriteAll(fd.get(), data.data(), data.size()).ok() && ReadExactly(fd.get(), back.data(), back.size()).ok() &&
            back == data) {
          exact++;
        }
      }
      // Mismatches are reported in the notes only and do not stop the run.
      if (exact != n) notes_.push_back(Format("%s: only %d of %d idle connections echoed exactly", Name(t), exact, n));
      else if (t == Tool::kAgent && r == 0) notes_.push_back(Format("All %d concurrent connections carried their data byte for byte (both tools).", n));
      (t == Tool::kAgent ? rss.agent : rss.ssh).push_back(double(full - base) / n);
      (t == Tool::kAgent ? rssTotal.agent : rssTotal.ssh).push_back(double(full));
      (t == Tool::kAgent ? cpu.agent : cpu.ssh).push_back(idleCpu);
      std::fprintf(stderr, "  %-7s idle: RSS %ld -> %ld KiB (%.1f KiB/conn), %.2f CPU s idle, %d/%d exact\n", Name(t),
                   base, full, double(full - base) / n, idleCpu, exact, n);
    }
  }
  rows_.push_back(rss);
  rows_.push_back(rssTotal);
  rows_.push_back(cpu);
}

// Local time with its zone abbreviation, for the report header.
std::string Today() {
  std::time_t now = std::time(nullptr);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M %Z", std::localtime(&now));
  return buf;
}

// Builds the whole report in memory, always prints it to stdout, and also writes it to --out when
// one was given.
void Bench::write() {
  std::ostringstream md;
  md << "# Forwarding benchmark: the agent against `ssh -N -L`\n\n";
  md << "Date: " << Today() << "  \n";
  md << "Command: `bench/run.sh" << (opts_.quick ? " --quick" : "") << "` (transfer size "
     << Fixed(double(opts_.bytes) / double(1 << 20), 0) << " MiB, " << opts_.rounds
     << " alternating rounds per row, medians)  \n";
  // The first line of `ssh -V` goes into the machine line, or "ssh ?" if the command fails.
  auto ssh = RunCommand({"/usr/bin/ssh", "-V"});
  md << "Machine: " << std::thread::hardware_concurrency() << " CPUs, "
     << (ssh.ok() ? ssh.value().substr(0, ssh.value().find('\n')) : std::string("ssh ?")) << "; relay: private sshd on 127.0.0.1"
     << "; the agent's forward runs alone in `qelto-bench-forward` (this build's relay client and core; the rule "
        "is started with the core's toggle operation, as the window's play button does).\n\n";
  md << "Load average (1, 5, 15 min) at the start: " << loadAtStart_ << "; at the end: " << LoadAverage()
     << ". Other work on the machine moves single figures; the ratios come from rounds taken side by side.\n\n";
  md << "Ratio = agent / ssh -L. For throughput higher is better (target >= 1.0, never < 0.9); "
        "for setup time, round trip, memory and CPU lower is better (setup target <= 1.2, round-trip p99 <= 1.1, "
        "CPU per GiB <= 1.2, RSS per idle connection <= 1 KiB).\n\n";

  // One markdown table per group. Rows appear in the order they were measured, and groups without
  // rows get a header but no lines.
  auto table = [&](const std::string& group, const char* title) {
    md << "## " << title << "\n\n| case | unit | agent | ssh -L | ratio |\n|---|---|---:|---:|---:|\n";
    for (const auto& r : rows_) {
      if (r.group != group) continue;
      // ms and CPU units get 3 decimals, µs get 0, and throughput and KiB get 1.
      int digits = r.unit == "ms" || r.unit == "CPU s/GiB" || r.unit == "CPU s" ? 3 : r.unit == "us" ? 0 : 1;
      md << "| " << r.name << " | " << r.unit << " | " << Fixed(r.a(), digits) << " | " << Fixed(r.s(), digits)
         << " | " << Fixed(r.ratio(), 2) << " |\n";
    }
    md << "\n";
  };
  table("throughput", "Throughput");
  table("cpu", "CPU seconds per GiB carried (forwarding process only)");
  table("setup", "Connection setup");
  table("roundtrip", "Round trip");
  table("devrelay", "Through the development relay (both clients logged in to it)");
  table("idle", "Idle connections");

  md << "## All samples\n\n";
  for (const auto& r : rows_) {
    md << "- " << r.name << " (" << r.unit << "): agent";
    for (double v : r.agent) md << " " << Fixed(v, 3);
    md << "; ssh -L";
    for (double v : r.ssh) md << " " << Fixed(v, 3);
    md << "\n";
  }
  md << "\n";
  if (!notes_.empty()) {
    md << "## Notes\n\n";
    for (const auto& n : notes_) md << "- " << n << "\n";
    md << "\n";
  }
  std::string text = md.str();
  std::fputs(text.c_str(), stdout);
  if (!opts_.out.empty()) {
    // The stream state is checked after writing, so a failed open or write both end in Die.
    std::ofstream f(opts_.out, std::ios::trunc);
    f << text;
    if (!f) Die("cannot write " + opts_.out);
    std::fprintf(stderr, "results written to %s\n", opts_.out.c_str());
  }
}

void Bench::Run() {
  // 1000 idle connections need some 3000 descriptors here and in sshd.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // Raises the soft descriptor limit to the hard one. The return values are not checked.
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  ::signal(SIGPIPE, SIG_IGN);

  // All seed, key, known_hosts and log files live in this directory.
  dir_ = std::make_unique<TempDir>(Must(TempDir::Create("qelto-bench-"), "temp dir"));
  setup_.dir = dir_.get();
  setup_.seed = RandomSeed();
  setup_.seedFile = dir_->File("seed");
  setup_.keyFile = dir_->File("id");
  if (auto st = dir_->WriteFile("seed", setup_.seed); !st.ok()) Die(st.error().message());
  // The same seed is written raw for qelto-bench-forward and as an OpenSSH key file for `ssh -L`,
  // so both tools log in with one identity.
  if (auto st = WriteOpenSshPrivateKey(setup_.seed, setup_.keyFile); !st.ok()) Die(st.error().message());
  std::string pub = Must(PublicKeyLineFromSeed(setup_.seed), "public key");

  sink_ = Must(SinkSourceServer::Start(), "sink/source");
  echo_ = Must(EchoServer::Start(), "echo");
  // One sshd per cipher, offering only that cipher: both clients then use it
  // (the agent's relay client has no cipher setting of its own).
  for (const auto& c : opts_.ciphers) {
    SshdOptions o;
    o.authorizedKeys = {pub};
    // "default": sshd's own cipher list, so that the agent's offer decides.
    if (c != kDefaultCipher) o.extraConfig = {"Ciphers " + c};
    sshds_[c] = Must(Sshd::Start(o), "sshd");
    // Overwritten on every loop, so the last started sshd's user is the one used for all logins.
    setup_.user = sshds_[c]->user();
  }

  if (opts_.wants("throughput")) {
    std::fprintf(stderr, "throughput (%d rounds, alternating)\n", opts_.rounds);
    throughput();
  }
  if (opts_.wants("setup")) {
    std::fprintf(stderr, "connection setup\n");
    connectionSetup();
  }
  if (opts_.wants("roundtrip")) {
    std::fprintf(stderr, "round trips (%d rounds, alternating)\n", opts_.rounds);
    roundTrip();
  }
  if (opts_.wants("devrelay")) {
    std::fprintf(stderr, "through the development relay (%d rounds, alternating)\n", opts_.rounds);
    connectionSetupDevRelay();
  }
  if (opts_.wants("idle")) {
    std::fprintf(stderr, "idle connections\n");
    idleConnections();
  }
  // The report is written even when --only skipped parts; their tables are simply empty.
  write();
}

// Arguments are applied left to right, so --quick overrides counts given before it and is itself
// overridden by counts given after it.
Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      // A flag given last with no value ends the run here.
      if (i + 1 >= argc) Die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--out") {
      o.out = next();
    } else if (a == "--rounds") {
      o.rounds = std::stoi(next());
    } else if (a == "--bytes") {
      o.bytes = std::stoull(next());
    } else if (a == "--only") {
      o.parts = SplitList(next());
    } else if (a == "--ciphers") {
      o.ciphers = SplitList(next());
    } else if (a == "--rtts") {
      o.rttsMs.clear();
      for (const auto& r : SplitList(next())) o.rttsMs.push_back(std::stoi(r));
    } else if (a == "--setup-conns") {
      o.setupConns = std::stoi(next());
    } else if (a == "--round-trips") {
      o.roundTrips = std::stoi(next());
    } else if (a == "--quick") {
      // A smoke run: small transfers and counts, one round.
      o.quick = true;
      // 64 MiB per transfer.
      o.bytes = 64 << 20;
      o.rounds = 1;
      o.setupConns = 100;
      o.parallel = 20;
      o.idleConns = 100;
      o.roundTrips = 500;
    } else {
      Die("unknown argument " + a +
          "\nusage: qelto-bench [--out FILE] [--rounds N] [--bytes N] [--quick]\n"
          "                   [--only throughput,setup,roundtrip,devrelay,idle] [--ciphers C1,C2]\n"
          "                   [--rtts 0,10,40] [--setup-conns N] [--round-trips N]");
    }
  }
  return o;
}

}  // namespace
}  // namespace qelto::bench

int main(int argc, char** argv) {
  // Any failure leaves through Die with status 1, so reaching the return means a full report was
  // produced.
  qelto::bench::Bench(qelto::bench::ParseArgs(argc, argv)).Run();
  return 0;
}
