// Line icons on a 24x24 grid, drawn with the current text colour. Each is a list of SVG shapes.

export type IconShape = readonly [string, Readonly<Record<string, string | number>>];

const ROUND = { "stroke-linecap": "round", "stroke-linejoin": "round" } as const;

export const ICONS = {
  // three stacked layers
  logo: [
    ["path", { d: "M12 3 L21 7.5 L12 12 L3 7.5 Z", ...ROUND }],
    ["path", { d: "M3 12 L12 16.5 L21 12", ...ROUND }],
    ["path", { d: "M3 16.5 L12 21 L21 16.5", ...ROUND }],
  ],
  // a monitor on a stand
  device: [
    ["rect", { x: 3, y: 4, width: 18, height: 12, rx: 2, ...ROUND }],
    ["path", { d: "M12 16 V20 M8 20 H16", ...ROUND }],
  ],
  // a horizontal arrow leaving a small circle
  forward: [
    ["circle", { cx: 5.5, cy: 12, r: 2.5 }],
    ["path", { d: "M8 12 H20 M16 8 L20 12 L16 16", ...ROUND }],
  ],
  // a pulse line
  activity: [["path", { d: "M2.5 12 H6.5 L9.5 5 L14.5 19 L17.5 12 H21.5", ...ROUND }]],
  // two curved arrows chasing each other
  refresh: [
    ["path", { d: "M19.5 9.5 A8 8 0 0 0 5.2 7.6", ...ROUND }],
    ["path", { d: "M19.8 4.5 V9.6 H14.7", ...ROUND }],
    ["path", { d: "M4.5 14.5 A8 8 0 0 0 18.8 16.4", ...ROUND }],
    ["path", { d: "M4.2 19.5 V14.4 H9.3", ...ROUND }],
  ],
  plus: [["path", { d: "M12 5 V19 M5 12 H19", ...ROUND }]],
  // a cross
  close: [["path", { d: "M6.5 6.5 L17.5 17.5 M17.5 6.5 L6.5 17.5", ...ROUND }]],
  // a right arrow
  arrow: [["path", { d: "M4.5 12 H19 M13.5 6.5 L19 12 L13.5 17.5", ...ROUND }]],
  // a filled triangle pointing right
  play: [["path", { d: "M7 4.5 L19 12 L7 19.5 Z", fill: "currentColor", ...ROUND }]],
  // two filled bars
  pause: [
    ["rect", { x: 6, y: 5, width: 4, height: 14, rx: 1, fill: "currentColor" }],
    ["rect", { x: 14, y: 5, width: 4, height: 14, rx: 1, fill: "currentColor" }],
  ],
  // a tick in an open circle
  checkCircle: [
    ["path", { d: "M20.5 11 V12 A8.5 8.5 0 1 1 15.5 4.2", ...ROUND }],
    ["path", { d: "M8.5 11.5 L11.5 14.5 L20.5 5.5", ...ROUND }],
  ],
  // an exclamation mark in a circle
  warning: [
    ["circle", { cx: 12, cy: 12, r: 9 }],
    ["path", { d: "M12 7.5 V12.5", ...ROUND }],
    ["circle", { cx: 12, cy: 16, r: 0.6, fill: "currentColor" }],
  ],
  // a filled disc of radius 8
  dot: [["circle", { cx: 12, cy: 12, r: 8, fill: "currentColor" }]],
  // an arrow leaving a box (open in the browser)
  external: [
    ["path", { d: "M13.5 4.5 H19.5 V10.5 M19.5 4.5 L11 13", ...ROUND }],
    ["path", { d: "M17 13.5 V18 A1.5 1.5 0 0 1 15.5 19.5 H6 A1.5 1.5 0 0 1 4.5 18 V8.5 A1.5 1.5 0 0 1 6 7 H10.5", ...ROUND }],
  ],
  // two overlapping sheets (copy)
  copy: [
    ["rect", { x: 8.5, y: 8.5, width: 11, height: 11, rx: 2, ...ROUND }],
    ["path", { d: "M15.5 8.5 V6 A1.5 1.5 0 0 0 14 4.5 H6 A1.5 1.5 0 0 0 4.5 6 V14 A1.5 1.5 0 0 0 6 15.5 H8.5", ...ROUND }],
  ],
  // a pencil (edit)
  edit: [
    ["path", { d: "M15.5 5 L19 8.5 L9 18.5 L4.5 19.5 L5.5 15 Z", ...ROUND }],
    ["path", { d: "M13.5 7 L17 10.5", ...ROUND }],
  ],
} as const satisfies Record<string, readonly IconShape[]>;

export type IconKey = keyof typeof ICONS;
