import { afterEach, describe, expect, it, vi } from "vitest";
import { deviceName, deviceRef, isOnline, parseDeviceRef } from "./devices";
import { checkAddForm, newRuleId, parsePortField, ruleTargetName } from "./forward";

describe("port field parsing", () => {
  it.each([
    ["", 0],
    ["22", 22],
    ["65535", 65535],
    ["65536", 65536],
    ["0", 0],
    ["-5", -5],
    ["+80", 80],
    ["007", 7],
    ["12.9", 12],
    ["1e5", 1],
    ["8080abc", 8080],
    ["abc", 0],
    ["-", 0],
    [".5", 0],
    ["99999999999", 99999999999],
  ])("%j gives %d", (text, expected) => {
    expect(parsePortField(text)).toBe(expected);
  });
});

describe("add dialog checks", () => {
  const ok = { localPort: 60022, targetDevice: "SN1@box", targetPort: 22 };
  it.each([
    ["all valid", ok, null],
    ["local port empty and no device", { localPort: 0, targetDevice: "", targetPort: 0 }, "forward.errLocalPort"],
    ["local port negative", { ...ok, localPort: -1 }, "forward.errLocalPort"],
    ["local port 65536", { ...ok, localPort: 65536 }, "forward.errLocalPort"],
    ["local port 65535", { ...ok, localPort: 65535 }, null],
    ["local port 1", { ...ok, localPort: 1 }, null],
    ["no device, bad target port", { ...ok, targetDevice: "", targetPort: 0 }, "forward.errChooseDevice"],
    ["target port 0", { ...ok, targetPort: 0 }, "forward.errTargetPort"],
    ["target port 70000", { ...ok, targetPort: 70000 }, "forward.errTargetPort"],
    ["device ref ending in @", { ...ok, targetDevice: "SN1@" }, null],
  ])("%s", (_name, form, expected) => {
    expect(checkAddForm(form)).toBe(expected);
  });
});

describe("rule ids", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("are random version 4 UUIDs", () => {
    const a = newRuleId();
    const b = newRuleId();
    expect(a).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(a).not.toBe(b);
  });

  it.each([
    ["no crypto", undefined],
    ["crypto without randomUUID", { getRandomValues: () => undefined }],
  ])("fall back to r-<time>-<random> with %s", (_name, crypto) => {
    vi.stubGlobal("crypto", crypto);
    const before = Date.now();
    const id = newRuleId();
    const after = Date.now();
    const m = /^r-([0-9a-z]+)-([0-9a-z]{1,8})$/.exec(id);
    expect(m, id).not.toBeNull();
    const ms = parseInt(m![1]!, 36);
    expect(ms).toBeGreaterThanOrEqual(before);
    expect(ms).toBeLessThanOrEqual(after);
    expect(newRuleId()).not.toBe(id);
  });
});

describe("device names and references", () => {
  it.each([
    [{ alias: "nas", hostname: "h", serial_number: "S" }, "nas"],
    [{ alias: "", hostname: "h", serial_number: "S" }, "h"],
    [{ hostname: "", serial_number: "S" }, "S"],
    [{}, ""],
  ])("name of %j is %j", (d, expected) => {
    expect(deviceName(d)).toBe(expected);
  });

  it("builds serial@alias and splits at the first @", () => {
    expect(deviceRef({ serial_number: "S1", alias: "box" })).toBe("S1@box");
    expect(deviceRef({ serial_number: "S1", alias: "" })).toBe("S1@");
    expect(deviceRef({ serial_number: "S1" })).toBe("S1@");
    expect(parseDeviceRef("S1@box")).toEqual({ serial: "S1", alias: "box" });
    expect(parseDeviceRef("S1@a@b")).toEqual({ serial: "S1", alias: "a@b" });
    expect(parseDeviceRef("S1@")).toEqual({ serial: "S1", alias: "" });
    expect(parseDeviceRef("S1")).toEqual({ serial: "S1", alias: "" });
  });

  it("shows a rule's target by its alias, else the whole reference", () => {
    expect(ruleTargetName("S1@box")).toBe("box");
    expect(ruleTargetName("S1@")).toBe("S1@");
    expect(ruleTargetName("S1")).toBe("S1");
    expect(ruleTargetName("S1@a@b")).toBe("a@b");
  });

  it.each([
    [1, true],
    [0, false],
    [2, false],
    [undefined, false],
  ])("online_status %s counts as online: %s", (status, expected) => {
    expect(isOnline({ online_status: status as number | undefined })).toBe(expected);
  });
});
