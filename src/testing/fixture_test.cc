// Checks the test fixtures with independent tools (the OpenSSH client and
// ssh-keygen), so that a failing relay-client test points at the client and
// not at the servers it runs against.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/dev_relay.h"
#include "testing/keys.h"
#include "testing/process.h"
#include "testing/services.h"
#include "testing/ssh_tool.h"
#include "testing/sshd.h"
#include "testing/temp_dir.h"

namespace qelto::testing {
namespace {

using std::chrono::milliseconds;

// Deterministic payload: the same n and seed always give the same bytes, so each test's data is
// reproducible. Each char is the low 8 bits of one mt19937 output.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(gen());
  return s;
}

// A key seed written as a private key file for the OpenSSH client.
struct ClientKey {
  // Base64 seed from RandomSeed; a relay account can be recognised by it instead of by publicLine.
  std::string seed;
  std::string publicLine;
  std::string path;
};

// Each call makes a new random key and writes its private key file as dir/name. Failures are
// non-fatal EXPECTs: publicLine is then left empty and the test carries on with a key nothing
// accepts.
ClientKey MakeKey(const TempDir& dir, const std::string& name) {
  ClientKey k;
  k.seed = RandomSeed();
  auto pub = PublicKeyLineFromSeed(k.seed);
  EXPECT_TRUE(pub.ok());
  k.publicLine = pub.ok() ? *pub : "";
  k.path = dir.File(name);
  EXPECT_TRUE(WriteOpenSshPrivateKey(k.seed, k.path).ok());
  return k;
}

// A running `ssh` whose standard input and output the test holds, e.g. for
// `ssh -W host:port` (a direct-tcpip channel on stdin/stdout).
class SshPipe {
 public:
  // Two pipes. The child reads in[0] as stdin and writes out[1] as stdout, and the test keeps
  // in[1] and out[0]. Stderr is not redirected (-1).
  static std::unique_ptr<SshPipe> Start(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    auto p = std::make_unique<SshPipe>();
    p->in_.Reset(in[1]);
    p->out_.Reset(out[0]);
    // The child's ends go into UniqueFds that close when Start returns, so the parent holds only
    // in_ and out_. The child's exit then reaches out_ as EOF.
    UniqueFd inR(in[0]), outW(out[1]);
    auto pid = Spawn(args, inR.get(), outW.get(), -1);
    EXPECT_TRUE(pid.ok());
    // pid_ stays -1 if Spawn failed, so the destructor has nothing to kill.
    p->pid_ = pid.ok() ? *pid : -1;
    return p;
  }
  // A client that Wait has not reaped is killed and reaped here, so no ssh process outlives the
  // test.
  ~SshPipe() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      WaitChild(pid_, -1);
    }
  }
  // Sends `data` and reads the same number of bytes back.
  std::string Roundtrip(const std::string& data) {
    // Writes the whole payload in one call and expects the pipe to take it all, so payloads here
    // are small. Then it reads until as many bytes came back, or a 30 s poll timeout, EOF or read
    // error ends the loop. The bytes got so far are returned, so a dead channel shows up as a
    // short or empty string, not a hang.
    EXPECT_EQ(::write(in_.get(), data.data(), data.size()), ssize_t(data.size()));
    std::string got(data.size(), '\0');
    size_t off = 0;
    while (off < got.size()) {
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      ssize_t n = ::read(out_.get(), got.data() + off, got.size() - off);
      if (n <= 0) break;
      off += size_t(n);
    }
    got.resize(off);
    return got;
  }
  // Waits for the client to end; its exit status, or -1 after timeoutMs.
  int Wait(int timeoutMs) {
    // On timeout pid_ is kept, so the destructor still kills the client. Once reaped, pid_ is
    // cleared. The status is mapped as a shell would: the exit code, or 128 plus the signal
    // (SIGKILL, 9, gives 137). The tests expect 255, ssh's own error exit.
    int status = WaitChild(pid_, timeoutMs);
    if (status == -1) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid() const { return pid_; }

  // Public so that std::make_unique can build the object in Start.
  SshPipe() = default;

 private:
  pid_t pid_ = -1;
  UniqueFd in_, out_;
};

// SshArgs puts the host last, so the appended command follows it and ssh runs it remotely. args is
// taken by value and the caller's vector is not changed.
std::vector<std::string> WithCommand(std::vector<std::string> args, const std::string& command) {
  args.push_back(command);
  return args;
}

// ---------------------------------------------------------------------------

TEST(KeysTest, SeedDerivationMatchesRfc8032AndSshKeygen) {
  // RFC 8032 section 7.1, test 1.
  auto pub = PublicKeyLineFromSeed("nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=");
  // The fixed seed and key line are the published RFC 8032 vector, so this checks
  // PublicKeyLineFromSeed against an outside reference.
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  EXPECT_EQ(*pub, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINdamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea");

  // The private key file we write is one OpenSSH reads, with the same key.
  auto dir = TempDir::Create();
  ASSERT_TRUE(dir.ok());
  std::string seed = RandomSeed();
  ASSERT_TRUE(WriteOpenSshPrivateKey(seed, dir->File("id")).ok());
  auto derived = RunCommand({"/usr/bin/ssh-keygen", "-y", "-f", dir->File("id")});
  ASSERT_TRUE(derived.ok()) << derived.error().message();
  auto expected = PublicKeyLineFromSeed(seed);
  ASSERT_TRUE(expected.ok());
  // Only a prefix is compared because ssh-keygen -y may add a comment and a newline after the key.
  EXPECT_EQ(derived->substr(0, expected->size()), *expected);

  auto fp = Fingerprint(*expected);
  ASSERT_TRUE(fp.ok());
  // ssh-keygen -l wraps the fingerprint with bit count and comment, hence the substring search.
  auto keygenFp = RunCommand({"/usr/bin/ssh-keygen", "-lf", dir->File("id")});
  ASSERT_TRUE(keygenFp.ok());
  EXPECT_NE(keygenFp->find(*fp), std::string::npos) << *keygenFp << " vs " << *fp;
}

TEST(KeysTest, RandomSeedsAreDistinctBase64Of32Bytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string s = RandomSeed();
    // 32 bytes are 10 full groups of 3 plus 2 bytes. That gives 11 Base64 groups, 44 characters
    // and exactly one '=' pad, so s[43] is '=' and s[42] is not.
    EXPECT_EQ(s.size(), 44u);
    EXPECT_EQ(s.back(), '=');
    EXPECT_NE(s[42], '=');
    EXPECT_TRUE(PublicKeyLineFromSeed(s).ok());
    seen.insert(s);
  }
  // Twenty draws, twenty distinct seeds: no repeats from a fixed seed.
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_FALSE(PublicKeyLineFromSeed("AAAA").ok());  // 3 bytes
}

// ---------------------------------------------------------------------------

TEST(ServicesTest, EchoAndSinkSourceCarryBytesExactly) {
  auto echo = EchoServer::Start();
  ASSERT_TRUE(echo.ok());
  // 3 MiB, far more than the socket buffers hold, so echoing depends on reading while writing.
  std::string data = RandomBytes(3 << 20, 1);
  auto fd = ConnectLoopback((*echo)->port());
  ASSERT_TRUE(fd.ok());
  // Writing from a second thread is needed. One thread writing 3 MiB before reading would block
  // once the echo's replies filled the buffers.
  std::thread writer([&] { EXPECT_TRUE(WriteAll(fd->get(), data.data(), data.size()).ok()); });
  std::string got(data.size(), '\0');
  ASSERT_TRUE(ReadExactly(fd->get(), got.data(), got.size()).ok());
  writer.join();
  EXPECT_TRUE(got == data);
  ::shutdown(fd->get(), SHUT_WR);
  EXPECT_TRUE(WaitClosed(fd->get()).ok());

  auto ss = SinkSourceServer::Start();
  ASSERT_TRUE(ss.ok());
  // n is not a round number, so a transfer cut at a buffer boundary shows as a wrong count.
  const uint64_t n = 5'000'003;
  {
    auto c = ConnectLoopback((*ss)->port());
    ASSERT_TRUE(c.ok());
    // Header is the mode byte then n as 8 bytes big-endian: i=0 takes bits 56 to 63. 5,000,003 is
    // 0x4C4B43, so the bytes are 00 00 00 00 00 4C 4B 43. 'S' asks the service to send n bytes.
    uint8_t hdr[9] = {'S'};
    for (int i = 0; i < 8; ++i) hdr[1 + i] = uint8_t(n >> (56 - 8 * i));
    ASSERT_TRUE(WriteAll(c->get(), hdr, 9).ok());
    std::string in(n, '\0');
    ASSERT_TRUE(ReadExactly(c->get(), in.data(), n).ok());
    // Samples every 4099th byte against the service's pattern rather than comparing all 5 MB.
    for (uint64_t i = 0; i < n; i += 4099) ASSERT_EQ(uint8_t(in[i]), SinkSourceServer::SourcePattern(i));
    EXPECT_TRUE(WaitClosed(c->get()).ok());
  }
  {
    auto c = ConnectLoopback((*ss)->port());
    ASSERT_TRUE(c.ok());
    // 'K' makes the service swallow n bytes and answer with the count it received, 8 bytes
    // big-endian, decoded below the same way.
    uint8_t hdr[9] = {'K'};
    for (int i = 0; i < 8; ++i) hdr[1 + i] = uint8_t(n >> (56 - 8 * i));
    std::string out = RandomBytes(n, 2);
    ASSERT_TRUE(WriteAll(c->get(), hdr, 9).ok());
    ASSERT_TRUE(WriteAll(c->get(), out.data(), n).ok());
    uint8_t reply[8];
    ASSERT_TRUE(ReadExactly(c->get(), reply, 8).ok());
    uint64_t count = 0;
    for (uint8_t b : reply) count = (count << 8) | b;
    EXPECT_EQ(count, n);
  }
  // Only the 'K' connection sinks bytes; the 'S' one only received, so the total is exactly n.
  EXPECT_EQ((*ss)->bytesSunk(), int64_t(n));
}

// Out of descriptors the service rests its listener instead of spinning
// (a spinning loop fails thousands of accepts a second), and takes the
// waiting connections once descriptors are back.
TEST(ServicesTest, AcceptPacesWhenOutOfDescriptors) {
  auto echo = EchoServer::Start();
  ASSERT_TRUE(echo.ok());
  // One echo first: UBSan's type check of a connection needs a descriptor of
  // its own the first time it meets the type, and there will be none.
  {
    // Also counts as an accept, which is why 7 are expected at the end.
    auto warm = ConnectLoopback((*echo)->port());
    ASSERT_TRUE(warm.ok());
    ASSERT_TRUE(WriteAll(warm->get(), "w", 1).ok());
    char back;
    ASSERT_TRUE(ReadExactly(warm->get(), &back, 1).ok());
  }
  std::vector<UniqueFd> clients;
  // The client sockets are made before the limit is lowered, since they need descriptors of their
  // own.
  for (int i = 0; i < 6; ++i) clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int open = 0;
  // Finds one past the highest open descriptor. The soft limit becomes that plus 2, so descriptor
  // numbers stop just above what is in use.
  for (int fd = 0; fd < 65536; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) open = fd + 1;
  }
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(open + 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Every free descriptor taken but two: room for two accepted sockets.
  std::vector<UniqueFd> filler;
  // dup takes the lowest free number each time, so this fills every slot under the new limit.
  for (;;) {
    UniqueFd d(::dup(0));
    if (!d) break;
    filler.push_back(std::move(d));
  }
  // Dropping the last two fillers frees two slots. The service can accept two connections, then
  // gets EMFILE for the other four.
  filler.resize(filler.size() >= 2 ? filler.size() - 2 : 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((*echo)->port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto& c : clients) {
    // connect needs no new descriptor: the sockets exist and the kernel finishes the handshake in
    // the listen backlog.
    ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits up to 10 s for the first failed accept.
  while ((*echo)->acceptFailures() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int64_t first = (*echo)->acceptFailures();
  // Failures are counted over 1.5 s. Pausing about 100 ms each gives around 15, well under the
  // bound of 60, whereas a spinning loop would reach thousands.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const int64_t failures = (*echo)->acceptFailures() - first;
  // Descriptors and the old limit come back before the checks, so a failing ASSERT below does not
  // leave the process starved.
  filler.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_GE(first, 1);
  EXPECT_LE(failures, 60);  // one per pause of 100 ms, give or take
  // Every waiting connection is served in the end.
  for (auto& c : clients) {
    ASSERT_TRUE(WriteAll(c.get(), "ping", 4).ok());
    char back[4];
    ASSERT_TRUE(ReadExactly(c.get(), back, 4).ok());
    EXPECT_EQ(std::string(back, 4), "ping");
  }
  // One warm-up connection plus six clients.
  EXPECT_EQ((*echo)->accepted(), 7);
}

TEST(ServicesTest, EchoStallsOnlyTheConnectionThatDoesNotRead) {
  auto echo = EchoServer::Start();
  ASSERT_TRUE(echo.ok());
  // One client writes a lot and never reads: its echo stops at the socket
  // buffers and the service's cap, and another connection still echoes.
  auto stalled = ConnectLoopback((*echo)->port());
  ASSERT_TRUE(stalled.ok());
  std::string big = RandomBytes(64 << 20, 3);
  // The 3000 ms timeout turns a stalled write into a failed Status instead of blocking the test.
  Status st = WriteAll(stalled->get(), big.data(), big.size(), 3000);
  EXPECT_FALSE(st.ok());  // flow control pushed back instead of buffering 64 MiB

  auto other = ConnectLoopback((*echo)->port());
  ASSERT_TRUE(other.ok());
  std::string small = RandomBytes(1000, 4);
  ASSERT_TRUE(WriteAll(other->get(), small.data(), small.size()).ok());
  std::string got(small.size(), '\0');
  ASSERT_TRUE(ReadExactly(other->get(), got.data(), got.size()).ok());
  EXPECT_EQ(got, small);
  // Both connections are still open: the stalled one was not dropped.
  EXPECT_EQ((*echo)->open(), 2);
  (*echo)->CloseAll();
  EXPECT_TRUE(WaitClosed(other->get()).ok());
}

// ---------------------------------------------------------------------------

class SshdFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::Create();
    ASSERT_TRUE(d.ok());
    dir_ = std::make_unique<TempDir>(std::move(d).value());
    key_ = MakeKey(*dir_, "id");
    other_ = MakeKey(*dir_, "other");
    SshdOptions o;
    // Only key_ may log in; other_ is there to be refused.
    o.authorizedKeys = {key_.publicLine};
    o.infoOutput = R"({"user_id":7,"username":"bob"})";
    o.listOutput = "[]";
    // list answers "[]" with exit 3, so the test tells the exit status apart from the output.
    o.listExit = 3;
    auto s = Sshd::Start(o);
    ASSERT_TRUE(s.ok()) << s.error().message();
    sshd_ = std::move(s).value();
    echo_ = std::move(EchoServer::Start()).value();
  }
  SshLogin login(const ClientKey& k) {
    // Uses the sshd's known_hosts file, so the client pins this server's host key.
    return {sshd_->addr(), sshd_->user(), k.path, sshd_->knownHostsPath(), {}};
  }

  std::unique_ptr<TempDir> dir_;
  ClientKey key_, other_;
  std::unique_ptr<Sshd> sshd_;
  std::unique_ptr<EchoServer> echo_;
};

TEST_F(SshdFixtureTest, AnswersQueriesAndForwardsForTheAuthorizedKeyOnly) {
  EXPECT_TRUE(sshd_->hostKeyLine().starts_with("ssh-ed25519 AAAA"));
  auto info = RunCapture(WithCommand(SshArgs(login(key_)), "info"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->exitStatus, 0) << info->errors;
  EXPECT_EQ(info->output, R"({"user_id":7,"username":"bob"})");

  auto list = RunCapture(WithCommand(SshArgs(login(key_)), "list"));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->exitStatus, 3);
  EXPECT_EQ(list->output, "[]");

  // From now on info prints nothing and exits 1.
  ASSERT_TRUE(sshd_->SetCommand("info", "", 1).ok());
  info = RunCapture(WithCommand(SshArgs(login(key_)), "info"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->exitStatus, 1);
  EXPECT_EQ(info->output, "");

  // Forwarding: a direct-tcpip channel to the echo service.
  auto args = SshArgs(login(key_));
  // ssh options must come before the destination, so the host is taken off, -W target is added,
  // and the host goes back last.
  std::string host = args.back();
  args.pop_back();
  args.insert(args.end(), {"-W", echo_->addr(), host});
  std::string data = RandomBytes(20000, 5);
  auto w = RunCapture(args, data);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->exitStatus, 0) << w->errors;
  EXPECT_TRUE(w->output == data);

  // Another key is refused.
  auto refused = RunCapture(WithCommand(SshArgs(login(other_)), "info"));
  ASSERT_TRUE(refused.ok());
  // 255 is ssh's own failure status, not a remote one.
  EXPECT_EQ(refused->exitStatus, 255);
  EXPECT_NE(refused->errors.find("Permission denied"), std::string::npos) << refused->errors;

  // A client that pins another host key stops before logging in.
  ASSERT_TRUE(WriteKnownHosts(dir_->File("wrong_known_hosts"), sshd_->addr(), other_.publicLine).ok());
  SshLogin wrong = login(key_);
  wrong.knownHostsPath = dir_->File("wrong_known_hosts");
  auto mismatch = RunCapture(WithCommand(SshArgs(wrong), "info"));
  ASSERT_TRUE(mismatch.ok());
  EXPECT_EQ(mismatch->exitStatus, 255);
  EXPECT_NE(mismatch->errors.find("HOST IDENTIFICATION HAS CHANGED"), std::string::npos) << mismatch->errors;
}

TEST_F(SshdFixtureTest, KillEndsOpenSessions) {
  auto args = SshArgs(login(key_));
  std::string host = args.back();
  args.pop_back();
  args.insert(args.end(), {"-W", echo_->addr(), host});
  auto ssh = SshPipe::Start(args);
  EXPECT_EQ(ssh->Roundtrip("hello"), "hello");
  // The sshd has a child for the open session. Kill must end it too, which the client sees as exit
  // 255.
  EXPECT_FALSE(Descendants(sshd_->pid()).empty());
  sshd_->Kill();
  EXPECT_FALSE(sshd_->running());
  EXPECT_EQ(ssh->Wait(30000), 255);
}

TEST_F(SshdFixtureTest, StopFreezesOpenSessionsUntilContinue) {
  auto args = SshArgs(login(key_));
  std::string host = args.back();
  args.pop_back();
  // Keep-alive every 1 s and give up after 2 unanswered, so the client ends within a few seconds
  // of the stop.
  args.insert(args.end(), {"-o", "ServerAliveInterval=1", "-o", "ServerAliveCountMax=2", "-W",
                           echo_->addr(), host});
  auto ssh = SshPipe::Start(args);
  EXPECT_EQ(ssh->Roundtrip("before"), "before");
  sshd_->Stop();
  // The session process is stopped too, so the client's keep-alives go
  // unanswered and it gives up.
  EXPECT_EQ(ssh->Wait(60000), 255);
  // After SIGCONT a new login works again.
  sshd_->Continue();
  auto info = RunCapture(WithCommand(SshArgs(login(key_)), "info"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->exitStatus, 0) << info->errors;
}

// ---------------------------------------------------------------------------

class DevRelayFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::Create();
    ASSERT_TRUE(d.ok());
    dir_ = std::make_unique<TempDir>(std::move(d).value());
    alice_ = MakeKey(*dir_, "alice");
    bob_ = MakeKey(*dir_, "bob");
    stranger_ = MakeKey(*dir_, "stranger");
    // Two echo services, so the accepted counts show which target an alias reached.
    echo_ = std::move(EchoServer::Start()).value();
    echo2_ = std::move(EchoServer::Start()).value();
  }

  // Each call builds the same accounts from the keys and echo addresses fixed in SetUp, so tests
  // compare relay output with accounts() again. Alice is matched by seed and bob by public key, so
  // both ways are covered.
  std::vector<DevRelayAccount> accounts() {
    DevRelayAccount a;
    a.keySeed = alice_.seed;  // recognised through the seed ...
    a.userID = 1001;
    a.username = "alice";
    Device d1;
    d1.ID = 1;
    d1.SerialNumber = "SN-1";
    d1.Alias = "nas";
    d1.OSType = "linux";
    d1.OnlineStatus = 1;
    Device d2;
    d2.ID = 2;
    d2.SerialNumber = "SN-2";
    d2.Alias = "cam";
    a.devices = {d1, d2};
    // "nas" takes any port to echo_; "cam:80" takes only port 80 to echo2_.
    a.targets = {{"nas", echo_->addr()}, {"cam:80", echo2_->addr()}};
    DevRelayAccount b;
    b.publicKey = bob_.publicLine;  // ... or through the public key
    b.userID = 1002;
    b.username = "bob";
    Device d3;
    d3.ID = 3;
    d3.Alias = "bobs";
    b.devices = {d3};
    b.targets = {{"bobs", echo2_->addr()}};
    return {a, b};
  }

  // known_hosts is written after Start because the host key belongs to the newly started relay.
  void StartRelay(DevRelayFaults faults = {}) {
    DevRelayOptions o;
    o.accounts = accounts();
    o.faults = faults;
    auto r = DevRelay::Start(o);
    ASSERT_TRUE(r.ok()) << r.error().message();
    relay_ = std::move(r).value();
    ASSERT_TRUE(WriteKnownHosts(dir_->File("known_hosts"), relay_->addr(), relay_->hostKeyLine()).ok());
  }

  // The default user matches the relay's default loginUser.
  SshLogin login(const ClientKey& k, const std::string& user = "qelto") {
    return {relay_->addr(), user, k.path, dir_->File("known_hosts"), {}};
  }
  // extra options go before -W and the host, where ssh reads options.
  std::vector<std::string> forwardArgs(const ClientKey& k, const std::string& target,
                                       std::vector<std::string> extra = {}) {
    auto args = SshArgs(login(k));
    std::string host = args.back();
    args.pop_back();
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-W", target, host});
    return args;
  }
  // A run that cannot start yields an empty CommandResult and a non-fatal failure, so the test
  // goes on.
  CommandResult run(const ClientKey& k, const std::string& command) {
    auto r = RunCapture(WithCommand(SshArgs(login(k)), command));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : CommandResult{};
  }
  DevRelayStats stats() {
    auto s = relay_->Stats();
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    return s.ok() ? *s : DevRelayStats{};
  }

  std::unique_ptr<TempDir> dir_;
  ClientKey alice_, bob_, stranger_;
  std::unique_ptr<EchoServer> echo_, echo2_;
  std::unique_ptr<DevRelay> relay_;
};

TEST_F(DevRelayFixtureTest, AnswersInfoAndListPerAccount) {
  StartRelay();
  EXPECT_TRUE(relay_->hostKeyLine().starts_with("ssh-ed25519 AAAA"));
  EXPECT_EQ(relay_->addr(), "127.0.0.1:" + std::to_string(relay_->port()));

  auto info = run(alice_, "info");
  EXPECT_EQ(info.exitStatus, 0) << info.errors;
  auto user = ParseUserInfo(info.output);
  ASSERT_TRUE(user.ok()) << info.output;
  EXPECT_EQ(user->UserID, 1001);
  EXPECT_EQ(user->Username, "alice");

  auto list = run(alice_, "list");
  EXPECT_EQ(list.exitStatus, 0);
  auto devices = ParseDeviceList(list.output);
  ASSERT_TRUE(devices.ok()) << list.output;
  // Compares whole device records, order included.
  EXPECT_EQ(*devices, accounts()[0].devices);

  auto bobList = ParseDeviceList(run(bob_, "list").output);
  ASSERT_TRUE(bobList.ok());
  ASSERT_EQ(bobList->size(), 1u);
  EXPECT_EQ((*bobList)[0].Alias, "bobs");

  EXPECT_NE(run(alice_, "shell-please").exitStatus, 0);  // other commands are refused

  // New accounts file: the next query sees it.
  auto changed = accounts();
  // Removes "cam". After SetAccounts the relay rereads the file and the next list has one device.
  changed[0].devices.pop_back();
  ASSERT_TRUE(relay_->SetAccounts(changed).ok());
  devices = ParseDeviceList(run(alice_, "list").output);
  ASSERT_TRUE(devices.ok());
  EXPECT_EQ(devices->size(), 1u);
}

TEST_F(DevRelayFixtureTest, RefusesUnknownKeysAndOtherUserNames) {
  StartRelay();
  auto r = run(stranger_, "info");
  EXPECT_EQ(r.exitStatus, 255);
  EXPECT_NE(r.errors.find("Permission denied"), std::string::npos) << r.errors;

  // Alice's key is known, yet user "root" is refused: only loginUser is accepted.
  auto wrongUser = RunCapture(WithCommand(SshArgs(login(alice_, "root")), "info"));
  ASSERT_TRUE(wrongUser.ok());
  EXPECT_EQ(wrongUser->exitStatus, 255);

  auto s = stats();
  EXPECT_EQ(s.authenticated, 0);
  // At least once per attempt; the client may offer a key more than once.
  EXPECT_GE(s.authRefused, 2);
}

TEST_F(DevRelayFixtureTest, RefusesAKeyWhoseSignatureDoesNotVerify) {
  StartRelay();
  // The file offers alice's public key (which the relay knows) but signs with
  // another private key: the login must fail on the signature, at once (libssh
  // itself would drop the request without an answer and leave the client
  // waiting).
  ClientKey forged = alice_;
  // Same public line as alice_, but the file signs with the stranger's private key.
  forged.path = dir_->File("forged");
  ASSERT_TRUE(WriteMismatchedOpenSshPrivateKey(stranger_.seed, alice_.seed, forged.path).ok());
  auto start = std::chrono::steady_clock::now();
  auto r = run(forged, "info");
  EXPECT_EQ(r.exitStatus, 255) << r.errors;
  EXPECT_EQ(r.output, "");
  // The login must be refused at once, well before 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // not the login time limit
  auto s = stats();
  EXPECT_EQ(s.authenticated, 0);
  EXPECT_GE(s.authRefused, 1);
  // No exec was reached: the session never authenticated.
  EXPECT_EQ(s.execs, 0);
  // The genuine key still works.
  EXPECT_EQ(run(alice_, "info").exitStatus, 0);
}

struct FaultCase {
  const char* name;
  CommandFault fault;
  // "*" means non-empty output that fails to parse as JSON.
  std::string expectedOutput;  // "*" = anything that is not JSON
  int expectedExit;            // 255: the client saw no exit status
};

TEST_F(DevRelayFixtureTest, QueryFaultSwitches) {
  StartRelay();
  using O = CommandFault::Output;
  // CommandFault is filled in order: output, raw, exitStatus, repeat. kNormal and kNull end with a
  // line break; kRaw does not add one.
  const std::vector<FaultCase> cases = {
      {"empty, exit 0", {O::kEmpty, "", 0}, "", 0},
      {"empty, exit 1", {O::kEmpty, "", 1}, "", 1},
      {"unreadable", {O::kUnreadable, "", 0}, "*", 0},
      {"valid, exit 2", {O::kNormal, "", 2}, R"({"user_id":1001,"username":"alice"})" "\n", 2},
      {"null", {O::kNull, "", 0}, "null\n", 0},
      {"raw", {O::kRaw, R"({"user_id":"12"})", 0}, R"({"user_id":"12"})", 0},
      // 100,000 times past one refill of the relay's buffer, exactly.
      {"raw repeated", {O::kRaw, "0123456789", 3, 100000}, [] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "0123456789";
         return s;
       }(), 3},
      {"no exit status", {O::kNormal, "", std::nullopt}, R"({"user_id":1001,"username":"alice"})" "\n", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DevRelayFaults f;
    f.info = c.fault;
    // Each case replaces all switches; list stays at its default because f.list is untouched.
    ASSERT_TRUE(relay_->SetFaults(f).ok());
    auto r = run(alice_, "info");
    EXPECT_EQ(r.exitStatus, c.expectedExit) << r.errors;
    if (std::string(c.expectedOutput) == "*") {
      EXPECT_FALSE(r.output.empty());
      // allow_exceptions false makes parse return a discarded value instead of throwing on bad
      // JSON.
      EXPECT_TRUE(nlohmann::json::parse(r.output, nullptr, false).is_discarded()) << r.output;
    } else {
      EXPECT_EQ(r.output, c.expectedOutput);
    }
    // "list" keeps its own switches.
    EXPECT_EQ(run(alice_, "list").exitStatus, 0);
  }
}

TEST_F(DevRelayFixtureTest, FaultSwitchesFromTheCommandLine) {
  DevRelayFaults f;
  f.list.output = CommandFault::Output::kEmpty;
  f.list.exitStatus = 1;
  // These switches reach the relay through its start flags, not SetFaults.
  StartRelay(f);
  auto r = run(alice_, "list");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(run(alice_, "info").exitStatus, 0);
}

TEST_F(DevRelayFixtureTest, ForwardsOnlyToTheAccountsOwnDevices) {
  StartRelay();
  std::string data = RandomBytes(300000, 6);
  // "nas" takes any port; "cam" only port 80.
  for (const char* target : {"nas:22", "nas:8080", "cam:80"}) {
    SCOPED_TRACE(target);
    auto r = RunCapture(forwardArgs(alice_, target), data);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exitStatus, 0) << r->errors;
    EXPECT_TRUE(r->output == data);
  }
  EXPECT_EQ(echo2_->accepted(), 1);
  // Unknown alias, wrong port, another account's device, a raw address.
  for (const char* target : {"tv:80", "cam:81", "bobs:80", "127.0.0.1:" }) {
    SCOPED_TRACE(target);
    std::string t = target;
    // Adds echo_'s real port, so the refused address names a live listener.
    if (t.back() == ':') t += std::to_string(echo_->port());
    auto r = RunCapture(forwardArgs(alice_, t), "x");
    ASSERT_TRUE(r.ok());
    EXPECT_NE(r->exitStatus, 0);
    EXPECT_EQ(r->output, "");
    EXPECT_NE(r->errors.find("administratively prohibited"), std::string::npos) << r->errors;
  }
  auto s = stats();
  EXPECT_EQ(s.channelsTotal, 3);
  EXPECT_EQ(s.channelsRefused, 4);
  // Still 2 plus 1: the refused requests opened no connection.
  EXPECT_EQ(echo_->accepted() + echo2_->accepted(), 3);
}

TEST_F(DevRelayFixtureTest, ManyConcurrentChannelsCarryBytesExactly) {
  StartRelay();
  // Port 7 is allowed because alias "nas" takes any port. Each local connection becomes its own
  // channel, hence 60 channels afterwards.
  auto fwd = SshForward::Start(login(alice_), "nas:7");
  ASSERT_TRUE(fwd.ok()) << fwd.error().message();
  constexpr int kConns = 60;
  constexpr size_t kBytes = 256 * 1024;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < kConns; ++i) {
    threads.emplace_back([&, i] {
      auto fd = ConnectLoopback((*fwd)->localPort());
      if (!fd.ok()) return;
      std::string data = RandomBytes(kBytes, uint32_t(100 + i));
      // Each connection writes from its own thread for the same reason as the echo test: reading
      // and writing must overlap for 256 KiB to get through.
      std::thread w([&] { (void)WriteAll(fd->get(), data.data(), data.size(), 120000); });
      std::string got(kBytes, '\0');
      Status st = ReadExactly(fd->get(), got.data(), kBytes, 120000);
      w.join();
      if (st.ok() && got == data) good++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kConns);
  EXPECT_EQ(stats().channelsTotal, kConns);
}

TEST_F(DevRelayFixtureTest, SlowReaderIsBoundedByFlowControl) {
  StartRelay();
  auto fwd = SshForward::Start(login(alice_), "nas:7");
  ASSERT_TRUE(fwd.ok()) << fwd.error().message();
  auto fd = ConnectLoopback((*fwd)->localPort());
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  // Writing without reading stalls once the windows and buffers on the way are
  // full: no side buffers without bound.
  std::string big(64 << 20, 'z');
  // A 5 s timeout makes the stall a failed Status. 64 MiB is far beyond the windows and buffers on
  // the way.
  EXPECT_FALSE(WriteAll(fd->get(), big.data(), big.size(), 5000).ok());
  // Meanwhile another channel on the same session works.
  auto other = ConnectLoopback((*fwd)->localPort());
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(WriteAll(other->get(), "ping", 4).ok());
  char buf[4];
  ASSERT_TRUE(ReadExactly(other->get(), buf, 4).ok());
  EXPECT_EQ(std::string(buf, 4), "ping");
}

TEST_F(DevRelayFixtureTest, DropSessionsEndsOpenSessions) {
  StartRelay();
  auto ssh = SshPipe::Start(forwardArgs(alice_, "nas:1"));
  EXPECT_EQ(ssh->Roundtrip("hello"), "hello");
  // One session, the one carrying the forward.
  EXPECT_EQ(stats().sessions, 1);
  ASSERT_TRUE(relay_->DropSessions().ok());
  EXPECT_EQ(stats().sessions, 0);
  // The connection ended without a disconnect message, and ssh reports 255.
  EXPECT_EQ(ssh->Wait(30000), 255);
  EXPECT_EQ(run(alice_, "info").exitStatus, 0);  // new sessions still welcome
}

TEST_F(DevRelayFixtureTest, KeepAliveFailureRepliesCountAsAlive) {
  DevRelayFaults f;
  f.keepAlive = DevRelayFaults::KeepAlive::kFailure;
  StartRelay(f);
  auto ssh = SshPipe::Start(forwardArgs(alice_, "nas:1",
                                        {"-o", "ServerAliveInterval=1", "-o", "ServerAliveCountMax=1"}));
  EXPECT_EQ(ssh->Roundtrip("a"), "a");
  // Wait until the client has sent several keep-alives, each answered with a
  // failure reply; it stays up.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (stats().keepAlives < 3 && std::chrono::steady_clock::now() < deadline) {
    // Wait(200) returning -1 means the client is still running; it also paces the polling of
    // stats.
    ASSERT_EQ(ssh->Wait(200), -1) << "the client gave up";
  }
  EXPECT_GE(stats().keepAlives, 3);
  EXPECT_EQ(ssh->Roundtrip("b"), "b");
}

TEST_F(DevRelayFixtureTest, UnansweredKeepAlivesAndStopEndTheClient) {
  DevRelayFaults f;
  f.keepAlive = DevRelayFaults::KeepAlive::kNone;
  StartRelay(f);
  std::vector<std::string> alive = {"-o", "ServerAliveInterval=1", "-o", "ServerAliveCountMax=2"};
  auto silent = SshPipe::Start(forwardArgs(alice_, "nas:1", alive));
  EXPECT_EQ(silent->Roundtrip("a"), "a");
  // With kNone, two unanswered keep-alives end the client.
  EXPECT_EQ(silent->Wait(60000), 255);

  // Back to a healthy relay for the next client.
  ASSERT_TRUE(relay_->SetFaults({}).ok());
  auto ssh = SshPipe::Start(forwardArgs(alice_, "nas:1", alive));
  EXPECT_EQ(ssh->Roundtrip("b"), "b");
  relay_->Stop();
  EXPECT_EQ(ssh->Wait(60000), 255);
  relay_->Continue();
  EXPECT_EQ(run(alice_, "info").exitStatus, 0);
  relay_->Kill();
  EXPECT_FALSE(relay_->running());
  // After SIGKILL nothing listens on the port, and ssh fails with 255.
  EXPECT_EQ(run(alice_, "info").exitStatus, 255);
}

TEST_F(DevRelayFixtureTest, CommandDelayHoldsTheAnswer) {
  DevRelayFaults f;
  f.commandDelay = milliseconds(1500);
  StartRelay(f);
  auto start = std::chrono::steady_clock::now();
  auto r = run(alice_, "info");
  EXPECT_EQ(r.exitStatus, 0);
  // The delay holds the answer, so the run takes at least commandDelay.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(1500));
}

}  // namespace
}  // namespace qelto::testing
