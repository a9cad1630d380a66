// The main page until the chat page lands: tells the program it has loaded,
// which makes the window's close button usable.
import { invoke } from "/assets/bridge.js";

invoke("notify_frontend_ready").catch((error) => console.error(error));
