import { beforeEach, describe, expect, it } from "vitest";
import { failureText } from "./failure";
import { initLang, setLang } from "./i18n";

beforeEach(() => {
  localStorage.clear();
  initLang();
  setLang("en");
});

describe("failure text", () => {
  const cyclic: Record<string, unknown> = { a: 1 };
  cyclic.self = cyclic;

  it.each([
    ["undefined", undefined, "Unknown error"],
    ["null", null, "Unknown error"],
    ["agent message", "未连接到 SSH 服务器", "未连接到 SSH 服务器"],
    ["empty text", "", ""],
    ["page error", new TypeError("bad thing"), "bad thing"],
    ["record with message", { message: "from record", code: 3 }, "from record"],
    ["record with non-text message", { message: 42 }, '{"message":42}'],
    ["plain record", { code: 7, why: "x" }, '{"code":7,"why":"x"}'],
    ["list", [1, "a"], '[1,"a"]'],
    ["cyclic record", cyclic, "[object Object]"],
    ["number", 404, "404"],
    ["false", false, "false"],
    ["true", true, "true"],
  ])("%s", (_name, value, expected) => {
    expect(failureText(value)).toBe(expected);
  });

  it("gives the unknown-error text in the current language", () => {
    setLang("zh");
    expect(failureText(undefined)).toBe("未知错误");
  });
});
