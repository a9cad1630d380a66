// The main window's page: the chat, the conversation lists and the settings.
import * as bridge from "./bridge.js";
import { mountMain } from "./main_view.js";
import { realClock } from "./shared.js";

const page = mountMain(document.getElementById("root"), { bridge, clock: realClock(window), log: console });
window.addEventListener("pagehide", () => page.unmount(), { once: true });
