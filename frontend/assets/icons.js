// The pages' line icons: one 24 x 24 grid, 2-pixel round strokes in the
// current text colour, no fills. Each icon is a list of SVG shapes given as
// [tag, attributes]; `icon` builds a fresh <svg> node for one of them.

const SVG_NS = "http://www.w3.org/2000/svg";

const p = (d) => ["path", { d }];
const circle = (cx, cy, r) => ["circle", { cx, cy, r }];
const rect = (x, y, width, height, rx) => ["rect", { x, y, width, height, rx }];

export const ICONS = Object.freeze({
  "loader-circle": [p("M21 12a9 9 0 1 1-6.2-8.6")],
  bot: [rect(4, 8, 16, 12, 3), p("M12 8V4"), p("M9 4h6"), p("M2 13v3"), p("M22 13v3"), p("M9 13v2"), p("M15 13v2")],
  "circle-stop": [circle(12, 12, 9), rect(9, 9, 6, 6, 1)],
  send: [p("M21 3 10 14"), p("M21 3l-7 18-4-7-7-4z")],
  sparkles: [
    p("M10 3l1.8 4.7L16.5 9.5l-4.7 1.8L10 16l-1.8-4.7L3.5 9.5l4.7-1.8z"),
    p("M18 14v6"),
    p("M15 17h6"),
    p("M19 3v3"),
    p("M17.5 4.5h3"),
  ],
  lightbulb: [p("M9 18h6"), p("M10 21h4"), p("M8.5 14.5A6 6 0 1 1 15.5 14.5c-.9.8-1.5 1.9-1.5 3.5h-4c0-1.6-.6-2.7-1.5-3.5z")],
  parentheses: [p("M8 3c-3 3-3 15 0 18"), p("M16 3c3 3 3 15 0 18")],
  check: [p("M4 12.5l5 5L20 6.5")],
  x: [p("M6 6l12 12"), p("M18 6 6 18")],
  "chevron-down": [p("M6 9l6 6 6-6")],
  "chevron-up": [p("M6 15l6-6 6 6")],
  "chevron-right": [p("M9 6l6 6-6 6")],
  "chevron-left": [p("M15 6l-6 6 6 6")],
  shield: [p("M12 3l8 3v6c0 4.5-3.4 7.9-8 9-4.6-1.1-8-4.5-8-9V6z")],
  "shield-check": [p("M12 3l8 3v6c0 4.5-3.4 7.9-8 9-4.6-1.1-8-4.5-8-9V6z"), p("M8.5 12l2.5 2.5 4.5-5")],
  "shield-off": [p("M12 3l8 3v6c0 1.6-.4 3.1-1.2 4.3"), p("M16.3 19.3A11 11 0 0 1 12 21c-4.6-1.1-8-4.5-8-9V6l1-.4"), p("M3 3l18 18")],
  trash: [p("M4 7h16"), p("M10 11v6"), p("M14 11v6"), p("M6 7l1 13h10l1-13"), p("M9 7V4h6v3")],
  "panel-left": [rect(3, 4, 18, 16, 2), p("M9 4v16")],
  plus: [p("M12 5v14"), p("M5 12h14")],
  "message-square": [p("M4 5h16v11H9l-5 4z")],
  settings: [
    circle(12, 12, 3),
    p("M12 2v3"),
    p("M12 19v3"),
    p("M2 12h3"),
    p("M19 12h3"),
    p("M4.9 4.9l2.1 2.1"),
    p("M17 17l2.1 2.1"),
    p("M4.9 19.1 7 17"),
    p("M17 7l2.1-2.1"),
  ],
  clock: [circle(12, 12, 9), p("M12 7v5l3 2")],
  "alert-triangle": [p("M12 3 2 20h20z"), p("M12 10v4"), p("M12 17h.01")],
  info: [circle(12, 12, 9), p("M12 11v5"), p("M12 8h.01")],
  "no-entry": [circle(12, 12, 9), p("M7.5 12h9")],
  pencil: [p("M4 20h4L19 9l-4-4L4 16z"), p("M13.5 6.5l4 4")],
  "refresh-cw": [p("M20 11A8 8 0 0 0 6 6.3L4 8"), p("M4 4v4h4"), p("M4 13a8 8 0 0 0 14 4.7l2-1.7"), p("M20 20v-4h-4")],
  "more-horizontal": [circle(5, 12, 1), circle(12, 12, 1), circle(19, 12, 1)],
  brain: [
    p("M9 4a3 3 0 0 0-3 3 3 3 0 0 0-2 5 3 3 0 0 0 2 5 3 3 0 0 0 3 3 3 3 0 0 0 3-3V7a3 3 0 0 0-3-3z"),
    p("M15 4a3 3 0 0 1 3 3 3 3 0 0 1 2 5 3 3 0 0 1-2 5 3 3 0 0 1-3 3 3 3 0 0 1-3-3"),
  ],
});

// A new <svg> element drawing `name` (an unknown name draws nothing), with
// the classes "icon", "icon-<name>" and any in `className`.
export function icon(doc, name, className = "") {
  const svg = doc.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("width", "24");
  svg.setAttribute("height", "24");
  svg.setAttribute("fill", "none");
  svg.setAttribute("stroke", "currentColor");
  svg.setAttribute("stroke-width", "2");
  svg.setAttribute("stroke-linecap", "round");
  svg.setAttribute("stroke-linejoin", "round");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("class", `icon icon-${name}${className ? ` ${className}` : ""}`);
  for (const [tag, attributes] of ICONS[name] || []) {
    const shape = doc.createElementNS(SVG_NS, tag);
    for (const [key, value] of Object.entries(attributes)) shape.setAttribute(key, String(value));
    svg.appendChild(shape);
  }
  return svg;
}
