// Line icons of the settings view's card heads that the pages' common icon
// set does not draw, on the same 24 x 24 grid and stroke.

import { icon, ICONS } from "./shared.js";

const SVG_NS = "http://www.w3.org/2000/svg";

const p = (d) => ["path", { d }];
const rect = (x, y, width, height, rx) => ["rect", { x, y, width, height, rx }];

const SETTINGS_ICONS = Object.freeze({
  monitor: [rect(2, 4, 20, 13, 2), p("M8 21h8"), p("M12 17v4")],
  bell: [p("M6 8a6 6 0 0 1 12 0c0 7 3 9 3 9H3s3-2 3-9"), p("M10.3 21a1.9 1.9 0 0 0 3.4 0")],
  folder: [p("M3 6a2 2 0 0 1 2-2h4l2 3h8a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z")],
  calendar: [rect(3, 5, 18, 16, 2), p("M16 3v4"), p("M8 3v4"), p("M3 10h18")],
  package: [p("M12 3 3 7.5v9L12 21l9-4.5v-9z"), p("M3 7.5 12 12l9-4.5"), p("M12 12v9"), p("M7.5 5.25l9 4.5")],
  handshake: [
    p("M11 17l2 2a1 1 0 0 0 3-3"),
    p("M14 14l2.5 2.5a1 1 0 0 0 3-3l-3.9-3.9a3 3 0 0 0-4.2 0l-.9.9a1 1 0 0 1-3-3l2.8-2.8a5.8 5.8 0 0 1 7.1-.9l.5.3a2 2 0 0 0 1.4.3L21 4"),
    p("M21 3l1 11h-2"),
    p("M3 3 2 14l6.5 6.5a1 1 0 0 0 3-3"),
    p("M3 4h8"),
  ],
});

// A new <svg> element for `name`, from the common set or the view's own.
export function settingsIcon(doc, name, className = "") {
  const svg = icon(doc, name, className);
  if (ICONS[name]) return svg;
  for (const [tag, attributes] of SETTINGS_ICONS[name] || []) {
    const shape = doc.createElementNS(SVG_NS, tag);
    for (const [key, value] of Object.entries(attributes)) shape.setAttribute(key, String(value));
    svg.appendChild(shape);
  }
  return svg;
}
