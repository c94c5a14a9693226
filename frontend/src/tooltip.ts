// Tooltips drawn by the page. An element carries its tooltip text in `data-tip` (set with `setTip`);
// one floating box shows the text of the element under the pointer or holding the keyboard focus.
// The web view's own tooltips are not used: WebKitGTK keeps showing a native tooltip's old text
// after the element under a resting pointer changes, and leaves empty boxes behind. Here the box
// is redrawn whenever the page changes, so it always shows the current element's current text,
// hides when that element is gone, and is never shown empty.

/** Sets or clears an element's tooltip; a button also gets the text as its accessible name. */
export function setTip(el: Element, text: string | null | undefined): void {
  const tip = text ?? "";
  if (tip === "") {
    el.removeAttribute("data-tip");
    if (el.tagName === "BUTTON") el.removeAttribute("aria-label");
    else el.removeAttribute("aria-description");
    return;
  }
  el.setAttribute("data-tip", tip);
  // An icon button has no text of its own: the tooltip names it. Anything else keeps its text as
  // its name and gets the tooltip as its description.
  if (el.tagName === "BUTTON") el.setAttribute("aria-label", tip);
  else el.setAttribute("aria-description", tip);
}

/** The tooltip text of an element ("" when it has none). */
export function tipOf(el: Element | null | undefined): string {
  return el?.getAttribute("data-tip") ?? "";
}

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

const GAP = 6; // between the element and the box
const MARGIN = 4; // between the box and the window's edges

const overlaps = (a: Rect, b: Rect) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

/**
 * Where the box goes: above the element when it fits, else below, else beside it; horizontally
 * centred on it and kept inside the view. A place that covers one of `avoid` (the local
 * addresses) is taken only when no other place fits.
 */
export function placeTip(
  anchor: Rect,
  box: { width: number; height: number },
  view: { width: number; height: number },
  avoid: Rect[] = [],
): { left: number; top: number } {
  const clampX = (x: number) => Math.max(MARGIN, Math.min(x, view.width - box.width - MARGIN));
  const clampY = (y: number) => Math.max(MARGIN, Math.min(y, view.height - box.height - MARGIN));
  const centre = clampX((anchor.left + anchor.right) / 2 - box.width / 2);
  const middle = clampY((anchor.top + anchor.bottom) / 2 - box.height / 2);
  const places = [
    { left: centre, top: anchor.top - GAP - box.height },
    { left: centre, top: anchor.bottom + GAP },
    { left: anchor.right + GAP, top: middle },
    { left: anchor.left - GAP - box.width, top: middle },
  ];
  const fits = (p: { left: number; top: number }) =>
    p.left >= 0 && p.top >= 0 && p.left + box.width <= view.width && p.top + box.height <= view.height;
  const rect = (p: { left: number; top: number }): Rect => ({
    left: p.left,
    top: p.top,
    right: p.left + box.width,
    bottom: p.top + box.height,
  });
  const clear = places.filter(fits).filter((p) => !avoid.some((a) => overlaps(rect(p), a)));
  if (clear.length > 0) return clear[0];
  const fitting = places.filter(fits);
  if (fitting.length > 0) return fitting[0];
  return { left: centre, top: clampY(anchor.bottom + GAP) };
}

/** Elements the box never covers when it can go elsewhere: the local address of each rule. */
const AVOID = ".route-source";
const SHOW_DELAY_MS = 400;

export interface Tooltips {
  /** The box (class `page-tooltip`, role `tooltip`). */
  box: HTMLElement;
  /** Redraws the box for the element now under the pointer or focused. */
  update(): void;
  /** Stops following the pointer and removes the box. */
  dispose(): void;
}

/** Installs the tooltip box on a document. */
export function installTooltips(doc: Document = document): Tooltips {
  const view = doc.defaultView ?? window;
  const box = doc.createElement("div");
  box.className = "page-tooltip";
  box.setAttribute("role", "tooltip");
  box.hidden = true;
  doc.body.append(box);

  let pointer: { x: number; y: number } | null = null; // last pointer position inside the page
  let focused: Element | null = null; // focused by the keyboard
  let shownFor: Element | null = null; // the element whose text the box shows
  let pending: Element | null = null; // waiting for the show delay
  let timer: ReturnType<typeof setTimeout> | undefined;
  let frame = 0;

  const hide = () => {
    shownFor = null;
    box.hidden = true;
    box.textContent = "";
  };

  const target = (): Element | null => {
    if (pointer) {
      const under = doc.elementFromPoint(pointer.x, pointer.y);
      const tipped = under?.closest("[data-tip]") ?? null;
      if (tipped && tipped !== box) return tipped;
    }
    if (focused && focused.isConnected) return focused.closest("[data-tip]");
    return null;
  };

  const draw = (el: Element) => {
    const text = tipOf(el);
    if (text === "") {
      hide();
      return;
    }
    shownFor = el;
    if (box.textContent !== text) box.textContent = text;
    box.hidden = false;
    const a = el.getBoundingClientRect();
    const avoid = Array.from(doc.querySelectorAll(AVOID))
      .filter((n) => n !== el && !el.contains(n))
      .map((n) => n.getBoundingClientRect())
      .filter((r) => r.width > 0 && r.height > 0);
    const size = box.getBoundingClientRect();
    const p = placeTip(a, size, { width: view.innerWidth, height: view.innerHeight }, avoid);
    box.style.left = `${Math.round(p.left)}px`;
    box.style.top = `${Math.round(p.top)}px`;
  };

  const update = () => {
    const el = target();
    if (!el || tipOf(el) === "") {
      clearTimeout(timer);
      pending = null;
      hide();
      return;
    }
    // Already showing (this element or the one that replaced it under a resting pointer): the new
    // text at once. A newly pointed element waits a moment, like a native tooltip.
    if (shownFor) {
      draw(el);
      return;
    }
    if (pending === el) return;
    clearTimeout(timer);
    pending = el;
    timer = setTimeout(() => {
      pending = null;
      if (target() === el) draw(el);
    }, SHOW_DELAY_MS);
  };

  const schedule = () => {
    if (frame) return;
    frame = view.requestAnimationFrame(() => {
      frame = 0;
      update();
    });
  };

  const onMove = (ev: MouseEvent) => {
    pointer = { x: ev.clientX, y: ev.clientY };
    const el = target();
    if (shownFor && el !== shownFor) hide(); // moved to another element: wait again
    update();
  };
  const onLeave = (ev: MouseEvent) => {
    if (ev.relatedTarget) return; // moving between elements inside the page
    pointer = null;
    update();
  };
  const onFocusIn = (ev: FocusEvent) => {
    // Only a keyboard focus shows a tooltip; a click focuses the button under the pointer anyway.
    const el = ev.target as Element;
    let keyboard = false;
    try {
      keyboard = el.matches(":focus-visible");
    } catch {
      keyboard = false; // an engine without :focus-visible: focus alone shows no tooltip
    }
    focused = keyboard ? el : null;
    update();
  };
  const onFocusOut = () => {
    focused = null;
    update();
  };
  const onKey = (ev: KeyboardEvent) => {
    if (ev.key === "Escape" && shownFor) hide();
  };
  const onScroll = () => hide();

  // Any change of the page may replace or retitle the element under the pointer.
  const observer = new MutationObserver((records) => {
    if (records.every((r) => r.target === box || box.contains(r.target))) return;
    schedule();
  });
  observer.observe(doc.body, { subtree: true, childList: true, attributes: true, characterData: true });

  doc.addEventListener("mousemove", onMove, true);
  doc.addEventListener("mouseout", onLeave, true);
  doc.addEventListener("focusin", onFocusIn, true);
  doc.addEventListener("focusout", onFocusOut, true);
  doc.addEventListener("keydown", onKey, true);
  doc.addEventListener("scroll", onScroll, true);
  view.addEventListener("blur", onScroll);

  return {
    box,
    update,
    dispose() {
      observer.disconnect();
      clearTimeout(timer);
      if (frame) view.cancelAnimationFrame(frame);
      doc.removeEventListener("mousemove", onMove, true);
      doc.removeEventListener("mouseout", onLeave, true);
      doc.removeEventListener("focusin", onFocusIn, true);
      doc.removeEventListener("focusout", onFocusOut, true);
      doc.removeEventListener("keydown", onKey, true);
      doc.removeEventListener("scroll", onScroll, true);
      view.removeEventListener("blur", onScroll);
      box.remove();
    },
  };
}
