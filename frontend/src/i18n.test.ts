import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { detectLang, getLang, initLang, LANG_STORAGE_KEY, onLangChange, setLang, t } from "./i18n";
import { EN_TEXTS, ZH_TEXTS } from "./texts";

function setBrowserLang(lang: string | undefined) {
  vi.spyOn(navigator, "language", "get").mockReturnValue(lang as string);
}

beforeEach(() => {
  localStorage.clear();
  setBrowserLang("en-US");
  initLang();
});

afterEach(() => {
  localStorage.clear();
});

describe("text tables", () => {
  it("hold the same keys in the same order, the 53 base keys first, none empty", () => {
    const keys = Object.keys(EN_TEXTS);
    expect(keys.length).toBeGreaterThanOrEqual(53);
    expect(keys.slice(0, 53)).toContain("connect.connecting");
    expect(keys[0]).toBe("connect.connecting");
    expect(keys[52]).toBe("app.langSwitch");
    expect(Object.keys(ZH_TEXTS)).toEqual(Object.keys(EN_TEXTS));
    for (const table of [EN_TEXTS, ZH_TEXTS]) {
      for (const [key, text] of Object.entries(table)) {
        expect(text, key).not.toBe("");
        expect(key).toMatch(/^(connect|devices|forward|status|nav|app)\.[A-Za-z]+$/);
      }
    }
  });

  it("use the same placeholders in both languages", () => {
    for (const key of Object.keys(EN_TEXTS) as (keyof typeof EN_TEXTS)[]) {
      const marks = (s: string) => (s.match(/\{[a-z]+\}/g) ?? []).sort();
      expect(marks(ZH_TEXTS[key]), key).toEqual(marks(EN_TEXTS[key]));
    }
  });
});

describe("language at start", () => {
  it.each([
    // stored value, browser language, expected
    ["en", "zh-CN", "en"],
    ["zh", "en-US", "zh"],
    [null, "zh-CN", "zh"],
    [null, "zh", "zh"],
    [null, "en-GB", "en"],
    [null, "fr", "en"],
    [null, undefined, "en"],
    [null, "", "en"],
    ["fr", "zh-TW", "zh"],
    ["EN", "en-US", "en"],
    ["", "zh-CN", "zh"],
  ])("stored %s with browser %s gives %s", (stored, browser, expected) => {
    if (stored !== null) localStorage.setItem(LANG_STORAGE_KEY, stored);
    setBrowserLang(browser);
    expect(detectLang()).toBe(expected);
    expect(initLang()).toBe(expected);
    expect(getLang()).toBe(expected);
  });

  it("writes nothing to storage", () => {
    setBrowserLang("zh-CN");
    initLang();
    expect(localStorage.getItem(LANG_STORAGE_KEY)).toBeNull();
  });

  it("falls back to the browser language when storage throws", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    setBrowserLang("zh-HK");
    expect(detectLang()).toBe("zh");
  });
});

describe("text lookup", () => {
  it("gives the current language's text and follows the switch both ways", () => {
    expect(t("connect.connect")).toBe("Connect");
    setLang("zh");
    expect(t("connect.connect")).toBe("连接");
    expect(t("connect.placeholder")).toBe("在此输入 Agent 密钥（Base64）");
    setLang("en");
    expect(t("connect.connect")).toBe("Connect");
    setLang("zh");
    expect(t("nav.forward")).toBe("本地转发");
  });

  it("gives the key itself when neither table holds it", () => {
    expect(t("nope.missing")).toBe("nope.missing");
    setLang("zh");
    expect(t("nope.missing", { msg: "x" })).toBe("nope.missing");
  });

  it.each([
    ["forward.opFail", undefined, "Operation failed: {msg}"],
    ["forward.opFail", { msg: "boom" }, "Operation failed: boom"],
    ["forward.opFail", { other: "x" }, "Operation failed: {msg}"],
    ["forward.errLocalPortUsed", { port: 8080 }, "Local port 8080 is already in use"],
    // replacement patterns in a value are taken literally
    ["forward.opFail", { msg: "$& $1 $$ $'" }, "Operation failed: $& $1 $$ $'"],
    // a value holding the placeholder is not substituted again
    ["forward.opFail", { msg: "{msg}" }, "Operation failed: {msg}"],
    ["status.disconnectFail", { msg: null }, "Disconnect failed: null"],
  ])("%s with %j gives %s", (key, params, expected) => {
    expect(t(key, params as Record<string, unknown> | undefined)).toBe(expected);
  });

  it("fills Chinese placeholders the same way", () => {
    setLang("zh");
    expect(t("forward.opFail", { msg: "未连接到 SSH 服务器" })).toBe("操作失败: 未连接到 SSH 服务器");
  });
});

describe("language switch", () => {
  it("stores the choice and tells the listeners in order, once per real change", () => {
    const seen: string[] = [];
    const offA = onLangChange((l) => seen.push(`a:${l}`));
    const offB = onLangChange((l) => seen.push(`b:${l}`));
    setLang("en"); // already current
    expect(seen).toEqual([]);
    expect(localStorage.getItem(LANG_STORAGE_KEY)).toBeNull();
    setLang("zh");
    expect(seen).toEqual(["a:zh", "b:zh"]);
    expect(localStorage.getItem(LANG_STORAGE_KEY)).toBe("zh");
    offA();
    setLang("en");
    expect(seen).toEqual(["a:zh", "b:zh", "b:en"]);
    expect(localStorage.getItem(LANG_STORAGE_KEY)).toBe("en");
    offB();
    setLang("zh");
    expect(seen).toHaveLength(3);
    expect(detectLang()).toBe("zh");
  });
});
