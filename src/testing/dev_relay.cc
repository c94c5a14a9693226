/*
 * Runs the qelto-devrelay binary for tests and drives it over a Unix control socket. Start writes
 * accounts.json into a temporary folder, spawns the binary with its standard output on a pipe, and
 * reads the port, address and host key from the first JSON line it prints. Each later request
 * (drop, faults, reload, stats) opens a new connection, sends one line and expects one line back
 * that begins with "ok". Stop and Continue freeze and resume the process with signals. Kill,
 * Terminate and the destructor reap it and set pid_ to -1, after which control requests fail at
 * once.
 */
#include "testing/dev_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>

#include "testing/process.h"
#include "util/format.h"

#ifndef QELTO_DEVRELAY_PATH
#error "QELTO_DEVRELAY_PATH must name the qelto-devrelay binary of this build"
#endif

namespace qelto::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A deadline already past gives 0, so poll returns at once; a negative value would make poll wait
// with no limit.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : int(left);
}

// Reads one line from fd (up to the deadline); false on timeout or end.
bool ReadLine(int fd, std::string* line, Clock::time_point deadline) {
  // Reads one byte at a time so nothing after the newline is taken from the fd. Each EINTR retries
  // with only the time still left.
  line->clear();
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, RemainingMs(deadline));
    if (rc < 0 && errno == EINTR) continue;
    // rc of 0 is the timeout.
    if (rc <= 0) return false;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // n of 0 is end of file, for example when the relay exits; a partial line without a newline is
    // then dropped.
    if (n <= 0) return false;
    if (c == '\n') return true;
    *line += c;
  }
}

// Each command gets three flags: its output mode, its repeat count and its exit status. For
// example, info with kRaw raw "x", repeat -1 and no exit status gives "--info-raw=x",
// "--info-repeat=endless" and "--info-exit=none".
void AddCommandFlags(const char* name, const CommandFault& f, std::vector<std::string>* out) {
  using O = CommandFault::Output;
  std::string n(name);
  switch (f.output) {
    case O::kNormal: out->push_back("--" + n + "=normal"); break;
    case O::kEmpty: out->push_back("--" + n + "=empty"); break;
    case O::kUnreadable: out->push_back("--" + n + "=unreadable"); break;
    case O::kNull: out->push_back("--" + n + "=null"); break;
    case O::kRaw: out->push_back("--" + n + "-raw=" + f.raw); break;
  }
  out->push_back("--" + n + "-repeat=" + (f.repeat < 0 ? std::string("endless") : std::to_string(f.repeat)));
  out->push_back("--" + n + "-exit=" + (f.exitStatus ? std::to_string(*f.exitStatus) : "none"));
}

}  // namespace

std::string DevRelay::BinaryPath() { return QELTO_DEVRELAY_PATH; }

// The same list serves as command-line flags at Start and, as a JSON array, in the "faults"
// control request.
std::vector<std::string> DevRelay::FaultFlags(const DevRelayFaults& faults) {
  std::vector<std::string> out;
  switch (faults.keepAlive) {
    case DevRelayFaults::KeepAlive::kSuccess: out.push_back("--keepalive=success"); break;
    case DevRelayFaults::KeepAlive::kFailure: out.push_back("--keepalive=failure"); break;
    case DevRelayFaults::KeepAlive::kNone: out.push_back("--keepalive=none"); break;
  }
  AddCommandFlags("info", faults.info, &out);
  AddCommandFlags("list", faults.list, &out);
  out.push_back("--command-delay-ms=" + std::to_string(faults.commandDelay.count()));
  return out;
}

std::string DevRelay::AccountsJson(const std::vector<DevRelayAccount>& accounts) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& a : accounts) {
    nlohmann::json j = nlohmann::json::object();
    // An empty seed or public key is left out of the JSON rather than written as an empty string.
    if (!a.keySeed.empty()) j["key_seed"] = a.keySeed;
    if (!a.publicKey.empty()) j["public_key"] = a.publicKey;
    j["user_id"] = a.userID;
    j["username"] = a.username;
    j["devices"] = ToJson(a.devices);
    j["targets"] = a.targets;
    list.push_back(j);
  }
  return nlohmann::json{{"accounts", list}}.dump(2) + "\n";
}

Result<std::unique_ptr<DevRelay>> DevRelay::Start(DevRelayOptions options) {
  std::string binary = BinaryPath();
  if (::access(binary.c_str(), X_OK) != 0) return Error(Format("%s is not built", binary));
  auto dir = TempDir::Create("qelto-devrelay-");
  if (!dir.ok()) return dir.error();
  // From here the DevRelay owns the temporary folder, so each early return below removes it.
  std::unique_ptr<DevRelay> r(new DevRelay(std::move(dir).value()));
  const TempDir& d = r->dir_;
  if (auto st = d.WriteFile("accounts.json", AccountsJson(options.accounts)); !st.ok()) return st.error();
  r->controlPath_ = d.File("control.sock");

  // Port 0 lets the relay choose a free port; the ready line reports the port it chose.
  std::vector<std::string> argv = {binary,
                                   "--accounts", d.File("accounts.json"),
                                   "--port", "0",
                                   "--hostkey-file", d.File("hostkey"),
                                   "--control", r->controlPath_,
                                   "--user", options.loginUser};
  if (options.verbose) argv.push_back("--verbose");
  for (auto& f : FaultFlags(options.faults)) argv.push_back(f);

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Error(Format("pipe: %s", std::strerror(errno)));
  UniqueFd rd(p[0]), wr(p[1]);
  // Standard error stays the test's, so the relay's log shows in test output.
  auto pid = Spawn(argv, -1, wr.get(), -1);
  if (!pid.ok()) return pid.error();
  // Closing the parent's write end lets the read end see end of file if the relay exits before
  // printing, so ReadLine returns at once instead of waiting the full 30 seconds.
  wr.Reset();
  r->pid_ = *pid;

  std::string line;
  if (!ReadLine(rd.get(), &line, Clock::now() + std::chrono::seconds(30))) {
    return Error(Format("%s printed no ready line", binary));  // the destructor kills it
  }
  auto j = nlohmann::json::parse(line, nullptr, false);
  // The reply must be a JSON object with port and hostkey, or Start fails with the line it got.
  if (j.is_discarded() || !j.is_object() || !j.contains("port") || !j.contains("hostkey")) {
    return Error(Format("unexpected ready line: %s", line));
  }
  r->port_ = j["port"].get<uint16_t>();
  r->addr_ = j["addr"].get<std::string>();
  r->hostKeyLine_ = j["hostkey"].get<std::string>();
  // The pipe is kept open for the relay's lifetime.
  r->stdout_ = std::move(rd);
  return r;
}

// Resumes a relay frozen by Stop, then kills and reaps it.
DevRelay::~DevRelay() {
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
    Kill();
  }
}

Result<std::string> DevRelay::control(const std::string& request) {
  if (pid_ <= 0) return Error("the relay is not running");
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error(Format("socket: %s", std::strerror(errno)));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path is cut to fit sun_path and keep a terminating zero, which the zeroed struct supplies.
  std::memcpy(sa.sun_path, controlPath_.c_str(), std::min(controlPath_.size(), sizeof sa.sun_path - 1));
  // A stopped relay's backlog still accepts, so the answer's time limit is what
  // tells a stopped relay from a slow one.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Error(Format("control connect: %s", std::strerror(errno)));
  }
  std::string req = request + "\n";
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
  // process.
  if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
    return Error(Format("control send: %s", std::strerror(errno)));
  }
  std::string reply;
  if (!ReadLine(fd.get(), &reply, Clock::now() + std::chrono::seconds(30))) {
    return Error(Format("the relay did not answer %s", request));
  }
  // "ok {\"execs\":2}" returns {"execs":2}, and a bare "ok" returns an empty string. Any other
  // reply becomes an error that names both the request and the reply.
  if (reply.rfind("ok", 0) != 0) return Error(Format("%s: %s", request, reply));
  return reply.size() > 3 ? reply.substr(3) : std::string();
}

Status DevRelay::DropSessions() {
  auto r = control("drop");
  if (!r.ok()) return r.error();
  return OkStatus();
}

Status DevRelay::SetFaults(const DevRelayFaults& faults) {
  nlohmann::json flags = FaultFlags(faults);
  auto r = control("faults " + flags.dump());
  if (!r.ok()) return r.error();
  return OkStatus();
}

Status DevRelay::SetAccounts(const std::vector<DevRelayAccount>& accounts) {
  // The file is rewritten before the reload so the relay reads the new accounts.
  if (auto st = dir_.WriteFile("accounts.json", AccountsJson(accounts)); !st.ok()) return st;
  auto r = control("reload");
  if (!r.ok()) return r.error();
  return OkStatus();
}

Result<DevRelayStats> DevRelay::Stats() {
  auto r = control("stats");
  if (!r.ok()) return r.error();
  auto j = nlohmann::json::parse(*r, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error(Format("unexpected stats: %s", *r));
  DevRelayStats s;
  // A key missing from the reply counts as 0.
  s.sessions = j.value("sessions", int64_t{0});
  s.sessionsTotal = j.value("sessions_total", int64_t{0});
  s.authenticated = j.value("authenticated", int64_t{0});
  s.authRefused = j.value("auth_refused", int64_t{0});
  s.channels = j.value("channels", int64_t{0});
  s.channelsTotal = j.value("channels_total", int64_t{0});
  s.channelsRefused = j.value("channels_refused", int64_t{0});
  s.keepAlives = j.value("keepalives", int64_t{0});
  s.execs = j.value("execs", int64_t{0});
  return s;
}

void DevRelay::Stop() {
  // pid_ stays set, so Continue, Kill and the destructor can still reach the frozen process.
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void DevRelay::Continue() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void DevRelay::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitExit();
}

void DevRelay::Terminate() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);
  waitExit();
}

void DevRelay::waitExit() {
  WaitChild(pid_, -1);
  // Later calls become no-ops and never signal the reaped pid.
  pid_ = -1;
}

}  // namespace qelto::testing
