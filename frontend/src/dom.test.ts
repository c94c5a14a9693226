import { describe, expect, it, vi } from "vitest";
import { h, icon } from "./dom";
import { ICONS } from "./icons";

describe("element builder", () => {
  it("skips missing and false attributes and children, and makes texts text nodes", () => {
    const el = h("div", { class: "a b", title: undefined, hidden: false, "data-x": 0 }, [
      "<b>not markup</b>",
      null,
      false,
      undefined,
      h("span", {}, ["x"]),
      7,
    ]);
    expect(el.className).toBe("a b");
    expect(el.hasAttribute("title")).toBe(false);
    expect(el.hasAttribute("hidden")).toBe(false);
    expect(el.getAttribute("data-x")).toBe("0");
    expect(el.childNodes).toHaveLength(3);
    expect(el.firstChild?.nodeType).toBe(Node.TEXT_NODE);
    expect(el.querySelector("b")).toBeNull();
    expect(el.textContent).toBe("<b>not markup</b>x7");
  });

  it("sets inner markup only through html", () => {
    expect(h("div", { html: "<i>x</i>" }).querySelector("i")).not.toBeNull();
  });

  it("adds listeners for the event names and never enables through disabled false", () => {
    const click = vi.fn();
    const input = vi.fn();
    const b = h("button", { click, disabled: true });
    b.click();
    expect(click).not.toHaveBeenCalled(); // disabled buttons take no clicks
    b.disabled = false;
    b.click();
    expect(click).toHaveBeenCalledTimes(1);
    const field = h("input", { input, value: "abc", disabled: false });
    expect(field.value).toBe("abc");
    expect(field.disabled).toBe(false);
    field.dispatchEvent(new Event("input"));
    expect(input).toHaveBeenCalledTimes(1);
  });
});

describe("icon builder", () => {
  it("draws every icon on the 24 grid in the current colour", () => {
    expect(Object.keys(ICONS).sort()).toEqual(
      ["activity", "arrow", "checkCircle", "close", "copy", "device", "dot", "edit", "external", "forward", "logo", "pause", "play", "plus", "refresh", "warning"].sort(),
    );
    for (const shapes of Object.values(ICONS)) {
      const svg = icon(shapes);
      expect(svg.namespaceURI).toBe("http://www.w3.org/2000/svg");
      expect(svg.getAttribute("width")).toBe("24");
      expect(svg.getAttribute("height")).toBe("24");
      expect(svg.getAttribute("viewBox")).toBe("0 0 24 24");
      expect(svg.getAttribute("fill")).toBe("none");
      expect(svg.getAttribute("stroke")).toBe("currentColor");
      expect(svg.getAttribute("stroke-width")).toBe("1.5");
      expect(svg.hasAttribute("class")).toBe(false);
      expect(svg.children.length).toBeGreaterThan(0);
    }
  });

  it("takes a size and an optional class", () => {
    const svg = icon(ICONS.arrow, 16, "route-arrow");
    expect(svg.getAttribute("width")).toBe("16");
    expect(svg.getAttribute("class")).toBe("route-arrow");
    const dot = icon(ICONS.dot).querySelector("circle");
    expect(dot?.getAttribute("r")).toBe("8");
    expect(dot?.getAttribute("fill")).toBe("currentColor");
  });
});
