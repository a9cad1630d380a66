// The settings view of the main page.
//
// mountSettings(container, context) -> { unmount() }
//   container: the element the view fills (emptied by the caller before and
//              after; the view owns its children while mounted).
//   context:   { doc,        the page's document
//                bridge,     { invoke(name, args), listen(event, cb), emit(event, payload) }
//                clock,      { now(), setTimeout(cb, ms), clearTimeout(handle) }
//                log }       console-like { info, warn, error }
// Called each time the user opens "设置"; unmount() is called when the user
// leaves it and must stop every listener and timer the view started.

import { h } from "./shared.js";

export function mountSettings(container, context) {
  const view = h(context.doc, "div", { class: "settings-view" });
  container.appendChild(view);
  return {
    unmount() {
      view.remove();
    },
  };
}
