import { afterEach, describe, expect, it, vi } from "vitest";
import { h } from "./dom";
import { installTooltips, placeTip, setTip, tipOf, type Rect, type Tooltips } from "./tooltip";

describe("setTip", () => {
  it("names an icon button, describes other elements, and clears both for an empty text", () => {
    const button = h("button", { tip: "Start" });
    const span = h("span", { tip: "SN-A@nas" }, ["nas:22"]);
    expect([tipOf(button), button.getAttribute("aria-label"), button.hasAttribute("title")]).toEqual(["Start", "Start", false]);
    expect([tipOf(span), span.getAttribute("aria-description"), span.hasAttribute("aria-label")]).toEqual([
      "SN-A@nas",
      "SN-A@nas",
      false,
    ]);
    setTip(button, "");
    setTip(span, undefined);
    expect([button.hasAttribute("data-tip"), button.hasAttribute("aria-label")]).toEqual([false, false]);
    expect([span.hasAttribute("data-tip"), span.hasAttribute("aria-description")]).toEqual([false, false]);
    expect(h("div", { tip: "" }).hasAttribute("data-tip")).toBe(false);
  });
});

describe("placeTip", () => {
  const view = { width: 400, height: 600 };
  const box = { width: 60, height: 24 };
  const r = (left: number, top: number, right: number, bottom: number): Rect => ({ left, top, right, bottom });
  const cover = (p: { left: number; top: number }, a: Rect) =>
    p.left < a.right && a.left < p.left + box.width && p.top < a.bottom && a.top < p.top + box.height;

  it.each([
    // name, anchor, avoid, expected place
    ["above when there is room", r(150, 100, 170, 120), [], { left: 130, top: 70 }],
    ["below at the top of the window", r(150, 10, 170, 30), [], { left: 130, top: 36 }],
    ["kept inside the right edge", r(380, 100, 396, 120), [], { left: 336, top: 70 }],
    // The toggle of a card right under the header: above would leave the window, below covers the
    // local address, so the box goes beside the button.
    ["beside, off the local address", r(150, 4, 170, 24), [r(90, 28, 200, 50)], { left: 176, top: 4 }],
  ])("%s", (_name, anchor, avoid, want) => {
    const got = placeTip(anchor, box, view, avoid);
    expect(got).toEqual(want);
    for (const a of avoid) expect(cover(got, a)).toBe(false);
  });

  it("covers an address only when nothing else fits", () => {
    const got = placeTip(r(0, 0, 400, 600), box, view, [r(0, 0, 400, 600)]);
    expect(got.left).toBeGreaterThanOrEqual(0);
    expect(got.top).toBeGreaterThanOrEqual(0);
  });
});

describe("page tooltips", () => {
  let tips: Tooltips | undefined;
  afterEach(() => {
    tips?.dispose();
    tips = undefined;
    document.body.innerHTML = "";
  });

  // The test page has no layout: the element under the pointer is whatever `under` holds.
  const setup = () => {
    const holder = h("div");
    document.body.append(holder);
    let under: Element | null = null;
    vi.spyOn(document, "elementFromPoint").mockImplementation(() => (under?.isConnected ? under : null));
    tips = installTooltips(document);
    const hover = (el: Element | null) => {
      under = el;
      document.dispatchEvent(new MouseEvent("mousemove", { clientX: 10, clientY: 10, bubbles: true }));
    };
    return { holder, box: tips.box, hover, point: (el: Element | null) => (under = el) };
  };
  const shown = (box: HTMLElement) => (box.hidden ? null : box.textContent);

  it("shows the current text of the element under a resting pointer as the page replaces it", async () => {
    const { holder, box, hover, point } = setup();
    const start = h("button", { class: "play-btn play", tip: "Start" });
    holder.append(start);
    hover(start);
    expect(shown(box)).toBeNull(); // a moment's wait first, like a native tooltip
    await vi.waitFor(() => expect(shown(box)).toBe("Start"));

    // The rule starts: the card is built again and a Stop button lies under the same pointer.
    const stop = h("button", { class: "play-btn stop", tip: "Stop" });
    point(stop);
    start.replaceWith(stop);
    await vi.waitFor(() => expect(shown(box)).toBe("Stop"));

    // The same element retitled in place.
    setTip(stop, "停止");
    await vi.waitFor(() => expect(shown(box)).toBe("停止"));

    // The element goes away (nothing under the pointer): no box is left behind.
    stop.remove();
    await vi.waitFor(() => expect(shown(box)).toBeNull());
    expect(box.textContent).toBe("");
  });

  it("never shows an empty box and hides when the pointer leaves the page", async () => {
    const { holder, box, hover } = setup();
    const plain = h("button", { tip: "" });
    const tipped = h("span", { tip: "SN-A@nas" }, ["nas:22"]);
    holder.append(plain, tipped);
    hover(plain);
    await new Promise((r) => setTimeout(r, 600));
    expect(shown(box)).toBeNull();

    hover(tipped);
    await vi.waitFor(() => expect(shown(box)).toBe("SN-A@nas"));
    setTip(tipped, "");
    await vi.waitFor(() => expect(shown(box)).toBeNull());

    setTip(tipped, "SN-A@nas");
    hover(tipped);
    await vi.waitFor(() => expect(shown(box)).toBe("SN-A@nas"));
    document.dispatchEvent(new MouseEvent("mouseout", { relatedTarget: null, bubbles: true }));
    expect(shown(box)).toBeNull();
  });
});
