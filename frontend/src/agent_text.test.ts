import { describe, expect, it } from "vitest";
import { agentText, agentTextEn } from "./agent_text";
import { formatBytes, formatFailureTime, toForwardStats, toStatsMap } from "./stats";

describe("agent messages in English", () => {
  it.each([
    ["本地端口 28933 已被另一条规则占用，请先停止再试", "Local port 28933 is held by another rule; stop that rule first"],
    ["解码 seed 失败: illegal base64 data at input byte 4", "Could not decode the seed: illegal base64 data at input byte 4"],
    ["SSH 连接失败: dial tcp 127.0.0.1:1: connect: Connection refused", "SSH connection failed: dial tcp 127.0.0.1:1: connect: Connection refused"],
    ["无效的 Ed25519 seed 长度: 期望 32 字节，实际 31 字节", "Invalid Ed25519 seed length: expected 32 bytes, got 31"],
    [
      "绑定本地端口 8080 失败: listen tcp 127.0.0.1:8080: bind: Address already in use (held by nginx (pid 42))",
      "Could not listen on local port 8080: listen tcp 127.0.0.1:8080: bind: Address already in use (held by nginx (pid 42))",
    ],
    // a wrapped cause is translated in turn
    ["创建会话失败: 未连接到 SSH 服务器", "Could not open a session: Not connected to the SSH server"],
    ["创建 SSH 签名器失败: 生成密钥失败: 随机数不可用", "Could not create the SSH signer: Could not make a key: no randomness available"],
    // %w in the middle, the raw output kept as it came
    [
      "解析设备列表失败: unexpected end (原始输出: [{\"a\":1)",
      "Could not read the device list: unexpected end (raw output: [{\"a\":1)",
    ],
    ["未设置用户标识，无法更新规则", "No account id is set, so the rule cannot be updated"],
    ["转发规则未运行", "The rule is not running"],
    ["keySeed 不能为空", "The key seed must not be empty"],
    ["StartForward: 第 1 个参数: localPort: 70000 不在 0..65535", "StartForward: argument 1: localPort: 70000 不在 0..65535"],
    ["AddRule: 需要 1 个参数, 收到 2 个", "AddRule: needs 1 arguments, got 2"],
    // a cause spanning lines
    ["执行命令失败: line one\nline two", "Command failed: line one\nline two"],
  ])("%s", (zh, en) => {
    expect(agentTextEn(zh)).toBe(en);
    expect(agentText(zh, "en")).toEqual({ text: en, original: zh });
  });

  it.each([
    "some new message the page does not know",
    "规则不存在",
    "前缀 本地端口 1 已被另一条规则占用，请先停止再试", // only whole messages match
    "",
  ])("leaves an unknown text as it is: %j", (text) => {
    expect(agentText(text, "en")).toEqual({ text, original: "" });
  });

  it("shows the agent's text unchanged in the Chinese UI", () => {
    expect(agentText("转发规则未运行", "zh")).toEqual({ text: "转发规则未运行", original: "" });
  });
});

describe("counters", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1024 * 1024 - 1, "1.0 MB"],
    [5 * 1024 * 1024 * 1024, "5.0 GB"],
    [-5, "0 B"],
    [Number.NaN, "0 B"],
  ])("formatBytes(%d) = %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });

  it("shows a failure time of today as the time, an older one with its date", () => {
    const now = new Date(2026, 11, 16, 12, 0, 0).getTime();
    expect(formatFailureTime(new Date(2026, 11, 16, 9, 5, 7).getTime(), now)).toBe("09:05:07");
    expect(formatFailureTime(new Date(2026, 11, 15, 23, 59, 59).getTime(), now)).toBe("12-15 23:59:59");
  });

  it("reads the agent's answer defensively", () => {
    expect(toStatsMap(null)).toEqual({});
    expect(toStatsMap([1, 2])).toEqual({});
    expect(toStatsMap({ r: { openConnections: 2, bytesSent: "x", lastFailure: 5 } })).toEqual({
      r: { openConnections: 2, totalConnections: 0, bytesSent: 0, bytesReceived: 0, lastFailure: "", lastFailureAt: 0 },
    });
    expect(toForwardStats({ bytesReceived: 10.7, lastFailure: "转发规则未运行", lastFailureAt: 1 })).toMatchObject({
      bytesReceived: 10,
      lastFailure: "转发规则未运行",
      lastFailureAt: 1,
    });
  });
});
