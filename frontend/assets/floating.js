// The floating window's page: the capsule that shows what the agent does.
import * as bridge from "./bridge.js";
import { mountFloating } from "./floating_view.js";
import { realClock } from "./shared.js";

const page = mountFloating(document.getElementById("floating-root"), { bridge, clock: realClock(window), log: console });
window.addEventListener("pagehide", () => page.unmount(), { once: true });
