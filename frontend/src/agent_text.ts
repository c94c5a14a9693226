// English forms of the agent's own (Chinese) message texts. The agent sends its messages unchanged
// in every language; in the English UI the page shows the known ones in English, recognised by
// their fixed words, with the variable parts (ports, names, wrapped causes) carried over. A wrapped
// cause is translated in turn. Unknown texts stay as they are.
import type { Lang } from "./i18n";

type Rewrite = (m: RegExpExecArray, tr: (s: string) => string) => string;

// Each pattern matches a whole message; "(.*)" with the s flag takes a cause that may span lines.
const TABLE: readonly (readonly [RegExp, Rewrite])[] = [
  [/^keySeed 不能为空$/, () => "The key seed must not be empty"],
  [/^解码 seed 失败: (.*)$/s, (m, tr) => `Could not decode the seed: ${tr(m[1])}`],
  [
    /^无效的 Ed25519 seed 长度: 期望 (\d+) 字节，实际 (\d+) 字节$/,
    (m) => `Invalid Ed25519 seed length: expected ${m[1]} bytes, got ${m[2]}`,
  ],
  [/^创建 SSH 签名器失败: (.*)$/s, (m, tr) => `Could not create the SSH signer: ${tr(m[1])}`],
  [/^SSH 连接失败: (.*)$/s, (m, tr) => `SSH connection failed: ${tr(m[1])}`],
  [/^已连接，请先断开$/, () => "Already connected; disconnect first"],
  [/^未连接到 SSH 服务器$/, () => "Not connected to the SSH server"],
  [/^创建会话失败: (.*)$/s, (m, tr) => `Could not open a session: ${tr(m[1])}`],
  [/^执行命令失败: (.*)$/s, (m, tr) => `Command failed: ${tr(m[1])}`],
  [/^服务器返回空响应$/, () => "The server returned an empty response"],
  [
    /^解析用户信息失败: (.*) \(原始输出: (.*)\)$/s,
    (m, tr) => `Could not read the user info: ${tr(m[1])} (raw output: ${m[2]})`,
  ],
  [
    /^解析设备列表失败: (.*) \(原始输出: (.*)\)$/s,
    (m, tr) => `Could not read the device list: ${tr(m[1])} (raw output: ${m[2]})`,
  ],
  [/^转发规则已在运行$/, () => "The rule is already running"],
  [/^转发规则未运行$/, () => "The rule is not running"],
  [
    /^本地端口 (\d+) 已被另一条规则占用，请先停止再试$/,
    (m) => `Local port ${m[1]} is held by another rule; stop that rule first`,
  ],
  [/^绑定本地端口 (\d+) 失败: (.*)$/s, (m, tr) => `Could not listen on local port ${m[1]}: ${tr(m[2])}`],
  [/^配置管理器未初始化$/, () => "The configuration manager is not set up"],
  [
    /^未设置用户标识，无法(保存|更新|添加)规则$/,
    (m) => `No account id is set, so the rule cannot be ${{ 保存: "saved", 更新: "updated", 添加: "added" }[m[1]]}`,
  ],
  [/^保护密钥种子失败: (.*)$/s, (m, tr) => `Could not protect the key seed: ${tr(m[1])}`],
  [/^加密密钥种子失败: (.*)$/s, (m, tr) => `Could not encrypt the key seed: ${tr(m[1])}`],
  [/^加密密钥种子失败$/, () => "Could not encrypt the key seed"],
  [/^生成密钥失败: (.*)$/s, (m, tr) => `Could not make a key: ${tr(m[1])}`],
  [/^随机数不可用$/, () => "no randomness available"],
  [
    /^受保护的密钥种子无法解密（来自其他用户或其他机器，或已被修改）$/,
    () => "The protected key seed cannot be decrypted (it comes from another user or machine, or was changed)",
  ],
  [/^受保护的密钥种子格式错误$/, () => "The protected key seed is malformed"],
  [/^不是受保护的密钥种子$/, () => "Not a protected key seed"],
  [/^保留无法加载的配置文件失败: (.*)$/s, (m, tr) => `Could not keep the unreadable configuration file: ${tr(m[1])}`],
  [/^未知的操作: (.*)$/s, (m) => `Unknown operation: ${m[1]}`],
  [/^无效的端口: (.*)$/s, (m) => `Invalid port: ${m[1]}`],
  [/^只能打开本机转发地址: (.*)$/s, (m) => `Only the local address of a forward can be opened: ${m[1]}`],
  [/^此窗口无法打开浏览器$/, () => "This window cannot open a browser"],
  // A forward's last failure (its counters).
  [/^打开远程通道失败: (.*)$/s, (m, tr) => `The relay did not open the channel (device offline or no such port): ${tr(m[1])}`],
  [/^SSH 未连接，拒绝连接$/, () => "Not connected to the relay; the connection was refused"],
  [/^接受连接失败: (.*)$/s, (m, tr) => `Could not accept a connection: ${tr(m[1])}`],
  [/^(.*): 需要 (\d+) 个参数, 收到 (\d+) 个$/s, (m) => `${m[1]}: needs ${m[2]} arguments, got ${m[3]}`],
  [/^(.*): 参数必须是数组, 收到 (.*)$/s, (m) => `${m[1]}: the arguments must be an array, got ${m[2]}`],
  [/^(.*?): 第 (\d+) 个参数: (.*)$/s, (m, tr) => `${m[1]}: argument ${m[2]}: ${tr(m[3])}`],
];

/** The English form of one agent message, or the text unchanged when it is not a known one. */
export function agentTextEn(text: string): string {
  for (const [re, rewrite] of TABLE) {
    const m = re.exec(text);
    if (m) return rewrite(m, agentTextEn);
  }
  return text;
}

export interface ShownText {
  /** What the page shows. */
  text: string;
  /** The agent's own text when `text` differs from it (for the tooltip), else "". */
  original: string;
}

/** An agent message as the page shows it in `lang`: English where known, the original kept. */
export function agentText(text: string, lang: Lang): ShownText {
  if (lang !== "en") return { text, original: "" };
  const en = agentTextEn(text);
  return { text: en, original: en === text ? "" : text };
}
