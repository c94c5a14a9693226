#include "relay/ssh_client.h"

#include <atomic>

#include "brand/brand.h"
#include "relay/key_seed.h"
#include "relay/net_util.h"
#include "relay/session_loop.h"
#include "util/format.h"
#include "util/log.h"
#include "util/mutex.h"

namespace qelto {

namespace {

// One running forward: the registry's entry.
struct ForwardHandle {
  // Set once, by whoever takes the handle out of the registry, right before
  // the listener closes. The listener lives on the session loop; the flag
  // records the stop for anyone holding the handle.
  std::atomic<bool> stopChan{false};
  ForwardRule rule;
  uint64_t listener = 0;  // the session loop's listener id
  // Counted by the session loop for the listener and its connections.
  std::shared_ptr<ForwardCounters> counters = std::make_shared<ForwardCounters>();
};

// The host sent in the channel requests of a forward: the text after the one
// "@" of a "serial@alias" device reference, else the reference whole.
std::string TargetHost(const std::string& targetDevice) {
  const size_t at = targetDevice.find('@');
  if (at == std::string::npos || targetDevice.find('@', at + 1) != std::string::npos) return targetDevice;
  return targetDevice.substr(at + 1);
}

// How much raw relay output a log line or an error text carries: enough to
// see what the relay said, while an answer of any size stays one short line.
constexpr size_t kRawExcerpt = 4096;

// The raw output as it goes into a log line or an error text: whole when
// short, else its first kRawExcerpt bytes (never a UTF-8 sequence cut in two)
// followed by "… (<total> bytes)".
std::string RawExcerpt(const std::string& out) {
  if (out.size() <= kRawExcerpt) return out;
  size_t n = kRawExcerpt;
  while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) --n;
  return out.substr(0, n) + Format("… (%d bytes)", out.size());
}

}  // namespace

class SSHClient::Impl {
 public:
  explicit Impl(SSHClientOptions options) : options_(std::move(options)) {}
  ~Impl() { (void)Disconnect(); }

  Status Connect(const std::string& seed, const std::string& addr, const std::string& user) EXCLUDES(mu);
  Status Disconnect() EXCLUDES(mu);
  bool IsConnected() EXCLUDES(mu);
  ConnectionInfo GetConnectionInfo() EXCLUDES(mu);
  Result<UserInfo> GetUserInfo() EXCLUDES(mu);
  Result<std::vector<Device>> GetDeviceList() EXCLUDES(mu);
  Status StartForward(ForwardRule rule) EXCLUDES(mu);
  Status StopForward(const std::string& id) EXCLUDES(mu);
  std::map<std::string, bool> GetForwardStatus() EXCLUDES(mu);
  std::map<std::string, ForwardStats> GetForwardStats() EXCLUDES(mu);
  Status CheckLocalPort(uint16_t port) EXCLUDES(mu);

 private:
  // Runs a query command; `out` gets the raw output.
  Result<std::string> runCommand(const std::string& command) EXCLUDES(mu);
  void stopAllLocked(const char* logFormat) REQUIRES(mu);
  void cleanupConnectionLocked() REQUIRES(mu);

  // Constant after construction.
  const SSHClientOptions options_;

  SharedMutex mu;
  // Held only while a session is up: the forwards need no key, and a key
  // seed that outlives its session is one more copy in a core dump.
  SecretString keySeed GUARDED_BY(mu);
  std::string serverAddr GUARDED_BY(mu);
  std::string username GUARDED_BY(mu);
  uint64_t client GUARDED_BY(mu) = 0;  // the session loop's session id; 0 = none
  std::map<std::string, std::unique_ptr<ForwardHandle>> forwardHandles GUARDED_BY(mu);
  bool connected GUARDED_BY(mu) = false;

  // Owns the SSH session, the listeners and the forwarded connections.
  // Declared last so that it goes first, while the fields above still exist.
  SessionLoop loop_;
};

Status SSHClient::Impl::Connect(const std::string& seed, const std::string& addr, const std::string& user) {
  WriterLock lock(&mu);
  if (connected) return Error("已连接，请先断开");

  auto raw = DecodeKeySeed(seed);
  if (!raw.ok()) return raw.error();
  auto pem = OpenSSHPrivateKeyPem(raw.value());
  raw->Wipe();
  if (!pem.ok()) return Error::Wrap(pem.error(), "创建 SSH 签名器失败: %w");
  auto key = loop_.ImportKey(pem.value());
  pem->Wipe();
  if (!key.ok()) return Error::Wrap(key.error(), "创建 SSH 签名器失败: %w");

  auto sock = DialTcp(addr, options_.tcpConnectTimeout);
  if (!sock.ok()) return Error::Wrap(sock.error(), "SSH 连接失败: %w");
  SessionLoop::LoginParams params;
  params.socket = std::move(sock).value();
  auto hp = SplitHostPort(addr);
  params.host = hp.ok() ? hp->host : addr;
  params.user = user;
  params.hostKeyLine = options_.hostKey;
  params.timeout = options_.handshakeTimeout;
  auto id = loop_.Login(std::move(params), &key.value());
  if (!id.ok()) return Error::Wrap(id.error(), "SSH 连接失败: %w");

  client = id.value();
  keySeed.assign(seed);
  serverAddr = addr;
  username = user;
  connected = true;
  Logf("[SSH] 连接成功: %s@%s", user, addr);
  return OkStatus();
}

void SSHClient::Impl::stopAllLocked(const char* logFormat) {
  for (auto& [id, h] : forwardHandles) {
    h->stopChan.store(true);
    loop_.CloseListener(h->listener);
    Logf(logFormat, id);
  }
  forwardHandles = decltype(forwardHandles)();  // a new, empty registry
  if (client != 0) loop_.CloseSession(client);
  client = 0;
  connected = false;
  keySeed.clear();
}

Status SSHClient::Impl::Disconnect() {
  WriterLock lock(&mu);
  if (!connected) return OkStatus();
  stopAllLocked("[SSH] 停止转发: %s");
  Logf("[SSH] 已断开连接");
  return OkStatus();
}

void SSHClient::Impl::cleanupConnectionLocked() {
  stopAllLocked("[SSH] 自动停止转发: %s");
  Logf("[SSH] 连接状态已自动清理");
}

bool SSHClient::Impl::IsConnected() {
  WriterLock lock(&mu);
  if (!connected || client == 0) return false;
  Status alive = loop_.KeepAlive(client, options_.keepAliveTimeout);
  if (alive.ok()) return true;
  Logf("[SSH] 连接检测失败，自动清理连接状态: %v", alive.error());
  cleanupConnectionLocked();
  return false;
}

SSHClient::ConnectionInfo SSHClient::Impl::GetConnectionInfo() {
  ReaderLock lock(&mu);
  return {keySeed, serverAddr, username};
}

Result<std::string> SSHClient::Impl::runCommand(const std::string& command) {
  uint64_t session;
  bool isConnected;
  {
    ReaderLock lock(&mu);
    session = client;
    isConnected = connected;
  }
  if (!isConnected || session == 0) return Error("未连接到 SSH 服务器");
  SessionLoop::CommandResult r = loop_.RunCommand(session, command, options_.queryTimeout);
  if (r.openError) return Error::Wrap(*r.openError, "创建会话失败: %w");
  if (!r.output.empty()) return std::move(r.output);
  if (r.commandError) return Error::Wrap(*r.commandError, "执行命令失败: %w");
  return Error("服务器返回空响应");
}

Result<UserInfo> SSHClient::Impl::GetUserInfo() {
  auto out = runCommand("info");
  if (!out.ok()) return out.error();
  auto info = ParseUserInfo(out.value());
  if (!info.ok()) {
    const std::string raw = RawExcerpt(out.value());
    Logf("[SSH] 用户信息原始输出: %s", raw);
    return Error::Wrap(info.error(), Format("解析用户信息失败: %w (原始输出: %s)", "%w", raw));
  }
  return info;
}

Result<std::vector<Device>> SSHClient::Impl::GetDeviceList() {
  auto out = runCommand("list");
  if (!out.ok()) return out.error();
  auto devices = ParseDeviceList(out.value());
  if (!devices.ok()) {
    const std::string raw = RawExcerpt(out.value());
    Logf("[SSH] 设备列表原始输出: %s", raw);
    return Error::Wrap(devices.error(), Format("解析设备列表失败: %w (原始输出: %s)", "%w", raw));
  }
  return devices;
}

Status SSHClient::Impl::StartForward(ForwardRule rule) {
  WriterLock lock(&mu);
  if (!connected || client == 0) return Error("未连接到 SSH 服务器");
  if (forwardHandles.count(rule.ID)) return Error("转发规则已在运行");
  if (rule.LocalPort == 0) return Error(Format("本地端口无效: %d", rule.LocalPort));
  for (auto& [id, h] : forwardHandles) {
    if (h->rule.LocalPort == rule.LocalPort) {
      return Error(Format("本地端口 %d 已被另一条规则占用，请先停止再试", rule.LocalPort));
    }
  }
  const std::string host = TargetHost(rule.TargetDevice);
  auto listener = ListenLoopback(rule.LocalPort);
  if (!listener.ok()) return Error::Wrap(listener.error(), Format("绑定本地端口 %d 失败: %w", rule.LocalPort, "%w"));
  Logf("[转发] 本地端口 %d 监听已启动", rule.LocalPort);
  auto h = std::make_unique<ForwardHandle>();
  h->rule = rule;
  h->listener =
      loop_.AddListener(std::move(listener).value(), rule.LocalPort, host, rule.TargetPort, h->counters);
  forwardHandles[rule.ID] = std::move(h);
  return OkStatus();
}

Status SSHClient::Impl::StopForward(const std::string& id) {
  WriterLock lock(&mu);
  auto it = forwardHandles.find(id);
  if (it == forwardHandles.end()) return Error("转发规则未运行");
  it->second->stopChan.store(true);
  loop_.CloseListener(it->second->listener);
  forwardHandles.erase(it);
  Logf("[转发] 停止转发规则: %s", id);
  return OkStatus();
}

std::map<std::string, bool> SSHClient::Impl::GetForwardStatus() {
  ReaderLock lock(&mu);
  std::map<std::string, bool> out;
  for (auto& [id, h] : forwardHandles) out[id] = true;
  return out;
}

std::map<std::string, ForwardStats> SSHClient::Impl::GetForwardStats() {
  ReaderLock lock(&mu);
  std::map<std::string, ForwardStats> out;
  for (auto& [id, h] : forwardHandles) out[id] = h->counters->Snapshot();
  return out;
}

Status SSHClient::Impl::CheckLocalPort(uint16_t port) {
  {
    ReaderLock lock(&mu);
    for (auto& [id, h] : forwardHandles) {
      if (h->rule.LocalPort == port) {
        return Error(Format("本地端口 %d 已被另一条规则占用，请先停止再试", port));
      }
    }
  }
  // Listening and closing at once is the one reliable test; the socket closes
  // when `probe` goes out of scope.
  auto probe = ListenLoopback(port);
  if (!probe.ok()) return Error::Wrap(probe.error(), Format("绑定本地端口 %d 失败: %w", port, "%w"));
  return OkStatus();
}

// ---------------------------------------------------------------------------

SSHClient::SSHClient(SSHClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
SSHClient::~SSHClient() = default;

Status SSHClient::Connect(const std::string& keySeed, const std::string& serverAddr, const std::string& username) {
  return impl_->Connect(keySeed, serverAddr, username);
}
Status SSHClient::Disconnect() { return impl_->Disconnect(); }
bool SSHClient::IsConnected() { return impl_->IsConnected(); }
SSHClient::ConnectionInfo SSHClient::GetConnectionInfo() { return impl_->GetConnectionInfo(); }
Result<UserInfo> SSHClient::GetUserInfo() { return impl_->GetUserInfo(); }
Result<std::vector<Device>> SSHClient::GetDeviceList() { return impl_->GetDeviceList(); }
Status SSHClient::StartForward(ForwardRule rule) { return impl_->StartForward(std::move(rule)); }
Status SSHClient::StopForward(const std::string& id) { return impl_->StopForward(id); }
std::map<std::string, bool> SSHClient::GetForwardStatus() { return impl_->GetForwardStatus(); }
std::map<std::string, ForwardStats> SSHClient::GetForwardStats() { return impl_->GetForwardStats(); }
Status SSHClient::CheckLocalPort(uint16_t port) { return impl_->CheckLocalPort(port); }

std::unique_ptr<SSHClient> NewSSHClient() {
  SSHClientOptions options;
  options.hostKey = brand::RelayHostKey();
  return std::make_unique<SSHClient>(std::move(options));
}

}  // namespace qelto
