#include "testing/hosted_services.h"

#include <cstdlib>
#include <vector>

#include "relay/net_util.h"
#include "relay/socket_io.h"
#include "util/format.h"

namespace qelto::testing {

UserInfo HostedUser() { return UserInfo{4711, "hosted-用户"}; }

std::vector<Device> HostedDevices() {
  Device echo;
  echo.ID = 17;
  echo.SerialNumber = "SN-ECHO-1";
  echo.Alias = kEchoAlias;
  echo.OSType = "linux";
  echo.OSVersion = "12";
  echo.Hostname = "echo";
  echo.AppVersion = "1.2.3";
  echo.OnlineStatus = 1;
  Device off;
  off.ID = 18;
  off.SerialNumber = "SN-OFF-2";
  off.Alias = "off-box";
  off.OSType = "windows";
  off.OSVersion = "10";
  off.Hostname = "办公室";
  off.AppVersion = "1.0.0";
  off.OnlineStatus = 0;
  return {echo, off};
}

Result<HostedServices> HostedServicesFromEnv() {
  HostedServices h;
  const struct {
    const char* name;
    std::string* into;
  } vars[] = {
      {"QELTO_TEST_RELAY_ADDR", &h.relayAddr}, {"QELTO_TEST_RELAY_HOSTKEY", &h.relayHostKey},
      {"QELTO_TEST_SSHD_ADDR", &h.sshdAddr},   {"QELTO_TEST_SSHD_HOSTKEY", &h.sshdHostKey},
      {"QELTO_TEST_SSHD_USER", &h.sshdUser},   {"QELTO_TEST_KEY_SEED", &h.keySeed},
      {"QELTO_TEST_ECHO_ADDR", &h.echoAddr},
  };
  for (const auto& v : vars) {
    const char* value = std::getenv(v.name);
    if (!value || !*value) {
      return Error(Format("%s is not set: run this test under qelto-test-services, which starts the "
                          "relay, sshd and echo services and sets it",
                          v.name));
    }
    *v.into = value;
  }
  return h;
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` on `s` until `deadline`; false on time-out or failure.
bool Await(SocketHandle s, short events, Clock::time_point deadline, std::string* why) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      *why = "timed out";
      return false;
    }
    std::vector<PollFd> fds{{s, events, 0}};
    if (!PollSockets(fds, static_cast<int>(left), why)) return false;
    if (fds[0].revents) return true;
  }
}

}  // namespace

Result<UniqueSocket> Connect(const std::string& addr, std::chrono::milliseconds timeout) {
  return DialTcp(addr, timeout);
}

Status SendAll(SocketHandle s, const char* data, size_t len, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  size_t done = 0;
  while (done < len) {
    size_t n = 0;
    switch (SocketWrite(s, data + done, len - done, &n)) {
      case SocketIo::kDone:
        done += n;
        break;
      case SocketIo::kWouldBlock:
        if (std::string why; !Await(s, kPollOut, deadline, &why)) {
          return Error(Format("send: %s after %d of %d bytes", why, done, len));
        }
        break;
      default:
        return Error(Format("send: connection broken after %d of %d bytes", done, len));
    }
  }
  return OkStatus();
}

Status ReceiveExactly(SocketHandle s, char* data, size_t len, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  size_t done = 0;
  while (done < len) {
    size_t n = 0;
    switch (SocketRead(s, data + done, len - done, &n)) {
      case SocketIo::kDone:
        done += n;
        break;
      case SocketIo::kWouldBlock:
        if (std::string why; !Await(s, kPollIn, deadline, &why)) {
          return Error(Format("receive: %s after %d of %d bytes", why, done, len));
        }
        break;
      case SocketIo::kEnded:
        return Error(Format("receive: stream ended after %d of %d bytes", done, len));
      case SocketIo::kFailed:
        return Error(Format("receive: connection broken after %d of %d bytes", done, len));
    }
  }
  return OkStatus();
}

Status WaitEnded(SocketHandle s, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  char buf[4096];
  for (;;) {
    size_t n = 0;
    switch (SocketRead(s, buf, sizeof(buf), &n)) {
      case SocketIo::kDone:
        break;
      case SocketIo::kWouldBlock:
        if (std::string why; !Await(s, kPollIn, deadline, &why)) return Error("wait for end: " + why);
        break;
      case SocketIo::kEnded:
      case SocketIo::kFailed:
        return OkStatus();
    }
  }
}

}  // namespace qelto::testing
