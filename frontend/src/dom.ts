// The element builder and the icon builder that every view uses.
import type { IconShape } from "./icons";
import { setTip } from "./tooltip";

export type AttrValue = string | number | boolean | null | undefined | EventListener;
export type Attrs = Record<string, AttrValue | ((ev: never) => void)>;
export type Child = Node | string | number | null | undefined | false;

const EVENT_ATTRS = new Set(["click", "input", "change", "keydown", "submit"]);

/**
 * Builds an element. Attributes apply in the map's order; a missing or false value is skipped.
 * `class` sets the class list, `html` the inner markup (only ever given page-owned markup, never a
 * text from the agent), the event names add listeners, `disabled` and `value` set the control's
 * state, `tip` the page-drawn tooltip (see tooltip.ts), anything else becomes an attribute. Texts among the children become text nodes.
 */
export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs?: Attrs,
  children?: Child[],
): HTMLElementTagNameMap[K];
export function h(tag: string, attrs?: Attrs, children?: Child[]): HTMLElement;
export function h(tag: string, attrs: Attrs = {}, children: Child[] = []): HTMLElement {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (name === "class") {
      el.className = String(value);
    } else if (name === "html") {
      el.innerHTML = String(value);
    } else if (EVENT_ATTRS.has(name)) {
      el.addEventListener(name, value as EventListener);
    } else if (name === "disabled") {
      if (value === true) (el as HTMLButtonElement).disabled = true;
    } else if (name === "tip") {
      setTip(el, String(value));
    } else if (name === "value") {
      (el as HTMLInputElement).value = String(value);
    } else {
      el.setAttribute(name, String(value));
    }
  }
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    el.append(typeof child === "object" ? child : document.createTextNode(String(child)));
  }
  return el;
}

const SVG_NS = "http://www.w3.org/2000/svg";

/** Builds a line icon on the 24x24 grid that takes the colour of the text around it. */
export function icon(shapes: readonly IconShape[], size = 24, cls?: string): SVGSVGElement {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("width", String(size));
  svg.setAttribute("height", String(size));
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("fill", "none");
  svg.setAttribute("stroke", "currentColor");
  svg.setAttribute("stroke-width", "1.5");
  if (cls) svg.setAttribute("class", cls);
  for (const [tag, attrs] of shapes) {
    const shape = document.createElementNS(SVG_NS, tag);
    for (const [name, value] of Object.entries(attrs)) shape.setAttribute(name, String(value));
    svg.append(shape);
  }
  return svg;
}
