// Pieces shared by the main, floating and settings pages: a node builder that
// only ever sets text (never markup), a few components on native elements
// (buttons, selects, switches, check boxes, folds, dialogs; tooltips come from
// `title`), the clock the page logic takes its time and timers from, ids and
// times in the pages' formats, and text cutting.
//
// Every builder takes the document to build in as its first argument, so the
// same code serves the real page and the tests' documents.

import { icon } from "./icons.js";

export { icon, ICONS } from "./icons.js";

// Builds `<tag>` with `props` and `children`.
// props: class, text (textContent), title, id, type, value, placeholder,
// disabled, checked, hidden, attrs {name: value}, data {key: value},
// on {event: handler}. children: nodes, strings (as text) and null/false
// (skipped), possibly nested in arrays.
export function h(doc, tag, props = {}, ...children) {
  const node = doc.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null) continue;
    switch (key) {
      case "class":
        node.className = value;
        break;
      case "text":
        node.textContent = String(value);
        break;
      case "attrs":
        for (const [name, attribute] of Object.entries(value)) {
          if (attribute !== undefined && attribute !== null && attribute !== false) node.setAttribute(name, String(attribute));
        }
        break;
      case "data":
        for (const [name, item] of Object.entries(value)) node.dataset[name] = String(item);
        break;
      case "on":
        for (const [event, handler] of Object.entries(value)) node.addEventListener(event, handler);
        break;
      default:
        node[key] = value;
    }
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(node, child);
    else if (typeof child === "string" || typeof child === "number") node.appendChild(node.ownerDocument.createTextNode(String(child)));
    else node.appendChild(child);
  }
}

// Removes every child of `node`.
export function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
}

// A button: text and/or an icon, a variant class ("primary", "outline",
// "ghost", "danger", "icon"), a tooltip.
export function button(doc, { text, iconName, variant = "outline", title, disabled = false, className = "", onClick } = {}) {
  return h(
    doc,
    "button",
    {
      type: "button",
      class: `btn btn-${variant}${className ? ` ${className}` : ""}`,
      title,
      disabled,
      on: onClick ? { click: onClick } : {},
    },
    iconName ? icon(doc, iconName) : null,
    text !== undefined && text !== null ? h(doc, "span", { class: "btn-text", text }) : null,
  );
}

// A <select> over `options` [{value, label}]; values may be any JSON value
// (null included): `onChange` gets the chosen option's own value.
// Returns the element with `setValue(value)` and `setOptions(options, value)`.
export function selectBox(doc, { options = [], value, disabled = false, className = "", title, onChange } = {}) {
  const select = h(doc, "select", { class: `select${className ? ` ${className}` : ""}`, disabled, title });
  let current = [];
  const keyOf = (item) => JSON.stringify(item === undefined ? null : item);
  select.setOptions = (items, selected) => {
    current = items.slice();
    clear(select);
    for (const item of current) select.appendChild(h(doc, "option", { value: keyOf(item.value), text: item.label }));
    select.setValue(selected);
  };
  select.setValue = (selected) => {
    select.value = keyOf(selected);
  };
  select.addEventListener("change", () => {
    const chosen = current.find((item) => keyOf(item.value) === select.value);
    if (chosen && onChange) onChange(chosen.value);
  });
  select.setOptions(options, value);
  return select;
}

// A check box drawn as a switch (role "switch"), with an optional label.
// The <input> is reachable as `.input`.
export function switchBox(doc, { checked = false, disabled = false, label, title, onChange } = {}) {
  const input = h(doc, "input", {
    type: "checkbox",
    class: "switch-input",
    checked,
    disabled,
    attrs: { role: "switch" },
    on: onChange ? { change: () => onChange(input.checked) } : {},
  });
  const root = h(doc, "label", { class: "switch", title }, input, h(doc, "span", { class: "switch-track" }), label ? h(doc, "span", { class: "switch-label", text: label }) : null);
  root.input = input;
  return root;
}

// A plain check box with a label. The <input> is reachable as `.input`.
export function checkBox(doc, { checked = false, disabled = false, label, onChange } = {}) {
  const input = h(doc, "input", { type: "checkbox", class: "checkbox-input", checked, disabled, on: onChange ? { change: () => onChange(input.checked) } : {} });
  const root = h(doc, "label", { class: "checkbox" }, input, label ? h(doc, "span", { text: label }) : null);
  root.input = input;
  return root;
}

// A fold: a header button with a chevron (down when closed, up when open)
// and a body built by `body()` the first time it opens.
// Returns the element with `isOpen()` and `setOpen(open)`.
export function fold(doc, { header, body, open = false, className = "", onToggle } = {}) {
  const chevron = h(doc, "span", { class: "fold-chevron" });
  const head = h(doc, "button", { type: "button", class: "fold-header" }, header, chevron);
  const content = h(doc, "div", { class: "fold-body" });
  const root = h(doc, "div", { class: `fold${className ? ` ${className}` : ""}` }, head, content);
  let isOpen = false;
  let built = false;
  root.isOpen = () => isOpen;
  root.setOpen = (next) => {
    isOpen = Boolean(next);
    if (isOpen && !built) {
      built = true;
      const made = typeof body === "function" ? body() : body;
      if (made) content.appendChild(typeof made === "string" ? doc.createTextNode(made) : made);
    }
    content.hidden = !isOpen;
    root.classList.toggle("open", isOpen);
    head.setAttribute("aria-expanded", String(isOpen));
    clear(chevron);
    chevron.appendChild(icon(doc, isOpen ? "chevron-up" : "chevron-down"));
  };
  head.addEventListener("click", () => {
    root.setOpen(!isOpen);
    if (onToggle) onToggle(isOpen);
  });
  root.setOpen(open);
  return root;
}

// Opens a modal <dialog> with a title, a body (text with its line breaks
// kept, or a node) and a row of buttons [{text, variant, value}]. A button
// click calls `onChoose(value)` and closes the dialog; Escape closes it with
// `onChoose(undefined)` unless `dismissable` is false.
// Returns {dialog, close()}.
export function openDialog(doc, { title, body, buttons = [], className = "", dismissable = true, onChoose } = {}) {
  let done = false;
  const finish = (value) => {
    if (done) return;
    done = true;
    close();
    if (onChoose) onChoose(value);
  };
  const dialog = h(
    doc,
    "dialog",
    { class: `dialog${className ? ` ${className}` : ""}` },
    title ? h(doc, "h2", { class: "dialog-title", text: title }) : null,
    typeof body === "string" ? h(doc, "p", { class: "dialog-body", text: body }) : body,
    h(
      doc,
      "div",
      { class: "dialog-buttons" },
      buttons.map((spec) => button(doc, { text: spec.text, variant: spec.variant || "outline", onClick: () => finish(spec.value) })),
    ),
  );
  dialog.addEventListener("cancel", (event) => {
    event.preventDefault();
    if (dismissable) finish(undefined);
  });
  const close = () => {
    if (dialog.open && typeof dialog.close === "function") dialog.close();
    dialog.removeAttribute("open");
    dialog.remove();
  };
  doc.body.appendChild(dialog);
  if (typeof dialog.showModal === "function") dialog.showModal();
  else dialog.setAttribute("open", "");
  return { dialog, close: () => finish(undefined) };
}

// Asks a question in a dialog; resolves to the chosen button's value
// (undefined when dismissed).
export function askDialog(doc, options) {
  return new Promise((resolve) => openDialog(doc, { ...options, onChoose: resolve }));
}

// The clock of the real page: the time and the window's timers.
export function realClock(win) {
  return {
    now: () => Date.now(),
    setTimeout: (callback, ms) => win.setTimeout(callback, ms),
    clearTimeout: (handle) => win.clearTimeout(handle),
  };
}

// A new id: milliseconds since the epoch, "_", six random base-36 characters.
export function newId(clock) {
  let tail = "";
  while (tail.length < 6) tail += Math.random().toString(36).slice(2);
  return `${clock.now()}_${tail.slice(0, 6)}`;
}

// "HH:MM" (24-hour, local time) of `ms`, as the "zh-CN" locale writes it.
export function formatTime(ms) {
  return new Date(ms).toLocaleTimeString("zh-CN", { hour: "2-digit", minute: "2-digit", hour12: false });
}

// `text` cut to its first `limit` characters followed by "..." when longer.
export function cutText(text, limit) {
  const chars = Array.from(String(text));
  return chars.length > limit ? `${chars.slice(0, limit).join("")}...` : String(text);
}

// The first `limit` characters of `text`.
export function firstChars(text, limit) {
  return Array.from(String(text)).slice(0, limit).join("");
}

// The text of a failure, whether the bridge rejected with a string or an Error.
export function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}
