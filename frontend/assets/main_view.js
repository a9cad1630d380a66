// The main page's views: the sidebar, the chat (messages, streamed text,
// state line, continue banner, confirmation bar, slash list, input, sandbox
// picker, send control), the settings view's slot and the dialogs. They
// subscribe to the page logic's stores and update only what changed: a
// streamed chunk updates the streamed item; new messages are appended.

import { MainApp } from "./main_logic.js";
import { CONTINUE_BANNERS, nearEnd, promptMark, slashMatches } from "./chat_rules.js";
import { messageItem } from "./message_item.js";
import { mountSettings } from "./settings.js";
import { button, checkBox, clear, cutText, formatTime, h, icon, openDialog, selectBox } from "./shared.js";

const SIDEBAR_TITLE_LIMIT = 10;
const EXAMPLES = ["查找桌面上最近修改过的文本文件", "把系统改成深色模式"];
const INPUT_MAX_HEIGHT = 200;

// Frames the end hold follows the layout after its height last changed.
const STEADY_FRAMES = 10;

// Keys that scroll a view, pressed outside a text field.
const SCROLL_KEYS = new Set(["PageUp", "PageDown", "Home", "End", "ArrowUp", "ArrowDown", " "]);

// How the chat reads its scroll sizes and scrolls; tests replace it, since
// jsdom lays nothing out.
export const domScroll = {
  measure: (scroller) => ({ scrollTop: scroller.scrollTop, clientHeight: scroller.clientHeight, scrollHeight: scroller.scrollHeight }),
  scrollToEnd: (scroller, smooth) => {
    if (typeof scroller.scrollTo === "function") scroller.scrollTo({ top: scroller.scrollHeight, behavior: smooth ? "smooth" : "auto" });
    else scroller.scrollTop = scroller.scrollHeight;
  },
  // Puts the view at the end of `scroller` at once and keeps it there until
  // the user scrolls, however long its content takes to be laid out (text
  // waiting for its fonts, a long list whose items are laid out as they come
  // into view, a slow machine) and whatever element it is put into: whenever
  // something in the scroller changes (an element added or changed, one of
  // its children or the scroller itself resized), or a scroll that is not
  // the user's (a smooth scroll still under way) moves the view off the end,
  // the view goes to the end again, and it is checked frame by frame until
  // the height has held for a few frames. The hold ends as soon as the user
  // turns the wheel, presses in the scroller or presses a key that scrolls,
  // or on release().
  holdAtEnd(scroller) {
    const doc = scroller.ownerDocument;
    const View = doc.defaultView;
    let held = true;
    const toEnd = () => {
      if (!held) return;
      if (typeof scroller.scrollTo === "function") scroller.scrollTo({ top: scroller.scrollHeight, behavior: "instant" });
      else scroller.scrollTop = scroller.scrollHeight;
    };
    const offEnd = () => {
      if (scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight > 1) toEnd();
    };
    // Frame by frame until the height has held for a few frames, in case a
    // change of layout comes without a change that is observed.
    let framing = false;
    let steady = 0;
    let lastHeight = -1;
    const onFrame = () => {
      if (!held) return;
      offEnd();
      steady = scroller.scrollHeight === lastHeight ? steady + 1 : 0;
      lastHeight = scroller.scrollHeight;
      if (steady < STEADY_FRAMES) View.requestAnimationFrame(onFrame);
      else framing = false;
    };
    const follow = () => {
      if (!held) return;
      offEnd();
      steady = 0;
      if (framing || typeof View.requestAnimationFrame !== "function") return;
      framing = true;
      View.requestAnimationFrame(onFrame);
    };
    const resizes = View.ResizeObserver ? new View.ResizeObserver(follow) : null;
    // The scroller's children hold everything laid out in it: a change of
    // size anywhere inside changes the size of one of them.
    const watch = (node) => {
      if (resizes && node.nodeType === 1) resizes.observe(node);
    };
    const changes = View.MutationObserver
      ? new View.MutationObserver((records) => {
          for (const record of records) if (record.target === scroller) record.addedNodes.forEach(watch);
          follow();
        })
      : null;
    const onKey = (event) => {
      if (SCROLL_KEYS.has(event.key) && !isEditable(event.target)) release();
    };
    function release() {
      if (!held) return;
      held = false;
      if (resizes) resizes.disconnect();
      if (changes) changes.disconnect();
      scroller.removeEventListener("scroll", offEnd);
      scroller.removeEventListener("wheel", release);
      scroller.removeEventListener("pointerdown", release);
      scroller.removeEventListener("touchstart", release);
      doc.removeEventListener("keydown", onKey, true);
    }
    watch(scroller);
    Array.from(scroller.children).forEach(watch);
    if (changes) changes.observe(scroller, { childList: true, subtree: true, characterData: true, attributes: true });
    follow();
    scroller.addEventListener("scroll", offEnd);
    scroller.addEventListener("wheel", release, { passive: true });
    scroller.addEventListener("pointerdown", release);
    scroller.addEventListener("touchstart", release, { passive: true });
    doc.addEventListener("keydown", onKey, true);
    return { holding: () => held, release };
  },
  // The input box's content height, for growing it with its text.
  contentHeight: (field) => field.scrollHeight,
};

function isEditable(node) {
  if (!node) return false;
  if (node.isContentEditable) return true;
  if (node.tagName === "TEXTAREA") return !node.readOnly && !node.disabled;
  if (node.tagName === "INPUT") {
    const type = (node.type || "text").toLowerCase();
    return !["button", "checkbox", "radio", "submit", "reset", "range", "color", "file", "image", "hidden"].includes(type) && !node.readOnly && !node.disabled;
  }
  return false;
}

// Mounts the main page into `root`. context: {bridge, clock, log, scroll}.
// Returns {app, unmount()}; the app is started.
export function mountMain(root, { bridge, clock, log = console, scroll = domScroll } = {}) {
  const doc = root.ownerDocument;
  const win = doc.defaultView;
  const app = new MainApp({ bridge, clock, log });
  const cleanups = [];
  const on = (target, event, handler, options) => {
    target.addEventListener(event, handler, options);
    cleanups.push(() => target.removeEventListener(event, handler, options));
  };

  // ---- sidebar ----
  const newButton = button(doc, { text: "新对话", iconName: "plus", variant: "primary", className: "new-chat", onClick: () => app.newConversation() });
  const navChat = button(doc, { text: "对话", iconName: "message-square", variant: "ghost", className: "nav-item nav-chat", onClick: () => goTo("chat") });
  const navSettings = button(doc, { text: "设置", iconName: "settings", variant: "ghost", className: "nav-item nav-settings", onClick: () => goTo("settings") });
  const tabHistory = button(doc, { text: "最近对话", variant: "ghost", className: "tab tab-history", onClick: () => app.setSidebarTab("history") });
  const tabScheduled = button(doc, { text: "定时任务", variant: "ghost", className: "tab tab-scheduled", onClick: () => app.setSidebarTab("scheduled") });
  const listStatus = h(doc, "span", { class: "list-status" });
  const sessionList = h(doc, "div", { class: "session-list" });
  const listArea = h(doc, "div", { class: "list-area" }, h(doc, "div", { class: "tabs" }, tabHistory, tabScheduled, listStatus), sessionList);
  const sidebar = h(
    doc,
    "aside",
    { class: "sidebar" },
    h(
      doc,
      "div",
      { class: "sidebar-head" },
      h(doc, "span", { class: "brand-badge" }, icon(doc, "sparkles")),
      h(doc, "div", { class: "brand-text" }, h(doc, "div", { class: "brand-title", text: "Quelvo助手" }), h(doc, "div", { class: "brand-sub", text: "Pelquarion" })),
    ),
    newButton,
    h(doc, "nav", { class: "nav" }, navChat, navSettings),
    listArea,
  );

  // ---- chat ----
  const messagesBox = h(doc, "div", { class: "messages" });
  const bannerBox = h(doc, "div", { class: "continue-banner", hidden: true });
  const streamBox = h(doc, "div", { class: "stream-slot" });
  const stateLine = h(doc, "div", { class: "state-line", hidden: true });
  const emptyBox = h(doc, "div", { class: "chat-empty", hidden: true });
  const initBox = h(doc, "div", { class: "chat-initializing", text: "正在初始化会话...", hidden: true });
  const chatList = h(doc, "div", { class: "chat-list" }, messagesBox, bannerBox, streamBox, stateLine);
  const scroller = h(doc, "div", { class: "chat-scroll" }, emptyBox, initBox, chatList);

  const initErrorBox = h(doc, "div", { class: "init-error", hidden: true });
  const confirmBar = h(doc, "div", { class: "confirm-bar", hidden: true });
  const slashList = h(doc, "div", { class: "slash-list", hidden: true });
  const input = h(doc, "textarea", { class: "chat-input", placeholder: "请描述任务需求", rows: 2 });
  const sandboxSlot = h(doc, "div", { class: "sandbox-slot" });
  const sendButton = h(doc, "button", { type: "button", class: "send-control" });
  const inputArea = h(
    doc,
    "div",
    { class: "input-area" },
    initErrorBox,
    confirmBar,
    slashList,
    h(doc, "div", { class: "input-box" }, input, h(doc, "div", { class: "input-tools" }, sandboxSlot, sendButton)),
    h(doc, "div", { class: "ai-note", text: "内容由AI生成，仅供参考" }),
  );
  const chatPage = h(doc, "section", { class: "chat-page" }, scroller, inputArea);
  const settingsPage = h(doc, "section", { class: "settings-page", hidden: true });
  const panelButton = button(doc, { iconName: "panel-left", variant: "icon", className: "panel-toggle", title: "切换侧边栏", onClick: () => app.toggleSidebar() });
  const content = h(doc, "main", { class: "content" }, h(doc, "header", { class: "topbar" }, panelButton), chatPage, settingsPage);
  const layout = h(doc, "div", { class: "app" }, sidebar, content);
  root.appendChild(layout);

  const view = { sessionId: undefined, record: null, renderedIds: [], nodes: new Map(), streamNode: null, lastHeight: 0, renderQueued: false };
  let rowMenu = null;
  let settingsView = null;
  let slash = { open: false, items: [], index: 0, dismissedFor: null };
  let modal = null;
  let closeDialog = null;

  // ---- sidebar rendering ----
  function renderSidebar(state) {
    const running = app.taskInProgress();
    sidebar.hidden = state.sidebarCollapsed;
    newButton.disabled = running;
    navChat.classList.toggle("active", state.page === "chat");
    navSettings.classList.toggle("active", state.page === "settings");
    listArea.hidden = state.page !== "chat";
    tabHistory.classList.toggle("active", state.sidebarTab === "history");
    tabScheduled.classList.toggle("active", state.sidebarTab === "scheduled");
    listStatus.textContent = running ? "执行中..." : state.listsLoading ? "加载中..." : "";
    const rows = state.sidebarTab === "history" ? state.historySessions : state.scheduledSessions;
    clear(sessionList);
    if (rows.length === 0) {
      sessionList.appendChild(h(doc, "div", { class: "list-empty", text: `暂无${state.sidebarTab === "history" ? "历史对话" : "定时任务"}` }));
      return;
    }
    for (const row of rows) {
      const item = h(
        doc,
        "button",
        {
          type: "button",
          class: `session-row${row.id === state.currentSessionId ? " current" : ""}`,
          disabled: running,
          data: { sessionId: row.id },
          title: String(row.title ?? ""),
          on: {
            click: () => app.switchTo(row.id),
            contextmenu: (event) => {
              event.preventDefault();
              event.stopPropagation();
              openRowMenu(row.id, event.clientX, event.clientY);
            },
          },
        },
        h(doc, "span", { class: "row-title", text: cutText(String(row.title ?? ""), SIDEBAR_TITLE_LIMIT) }),
        h(doc, "span", { class: "row-time", text: String(row.time ?? "") }),
      );
      sessionList.appendChild(item);
    }
  }

  function openRowMenu(sessionId, x, y) {
    closeRowMenu();
    const entry = button(doc, {
      text: "删除对话",
      iconName: "trash",
      variant: "ghost",
      className: "menu-delete",
      onClick: () => {
        closeRowMenu();
        app.deleteSession(sessionId);
      },
    });
    rowMenu = h(doc, "div", { class: "row-menu", attrs: { role: "menu" } }, entry);
    rowMenu.style.left = `${x}px`;
    rowMenu.style.top = `${y}px`;
    doc.body.appendChild(rowMenu);
  }

  function closeRowMenu() {
    if (rowMenu) rowMenu.remove();
    rowMenu = null;
  }

  // ---- chat rendering ----
  function setStreamNode(record) {
    if (record.streamingContent === "") {
      if (view.streamNode) view.streamNode.remove();
      view.streamNode = null;
      view.streamKey = null;
      return;
    }
    const key = record.streamingRole;
    if (!view.streamNode || view.streamKey !== key) {
      if (view.streamNode) view.streamNode.remove();
      view.streamNode = messageItem(doc, { id: "streaming", role: key, content: record.streamingContent, timestamp: formatTime(clock.now()) });
      view.streamNode.classList.add("streaming");
      view.streamKey = key;
      streamBox.appendChild(view.streamNode);
      return;
    }
    const textNode = view.streamNode.querySelector(".thought-text, .final-text, .bubble");
    if (textNode) textNode.textContent = record.streamingContent;
    else {
      const fresh = messageItem(doc, { id: "streaming", role: key, content: record.streamingContent, timestamp: formatTime(clock.now()) });
      fresh.classList.add("streaming");
      view.streamNode.replaceWith(fresh);
      view.streamNode = fresh;
    }
  }

  function renderMessages(messages) {
    let same = 0;
    while (same < view.renderedIds.length && same < messages.length && view.renderedIds[same] === messages[same].id) same += 1;
    for (const id of view.renderedIds.slice(same)) {
      const node = view.nodes.get(id);
      if (node) node.remove();
      view.nodes.delete(id);
    }
    view.renderedIds = view.renderedIds.slice(0, same);
    const fragment = doc.createDocumentFragment();
    for (const message of messages.slice(same)) {
      const node = messageItem(doc, message);
      node.dataset.id = message.id;
      view.nodes.set(message.id, node);
      view.renderedIds.push(message.id);
      fragment.appendChild(node);
    }
    messagesBox.appendChild(fragment);
  }

  function renderStateLine(status) {
    clear(stateLine);
    stateLine.hidden = status === "idle";
    stateLine.className = `state-line state-${status}`;
    if (status === "stopping") {
      stateLine.append(h(doc, "span", { class: "dot dot-orange pulse" }), h(doc, "span", { text: "停止中..." }));
    } else if (status === "running") {
      stateLine.append(h(doc, "span", { class: "bounce-dots" }, h(doc, "span", { class: "dot" }), h(doc, "span", { class: "dot" }), h(doc, "span", { class: "dot" })), h(doc, "span", { text: "思考中..." }));
    }
  }

  function renderBanner() {
    const reason = app.bannerReason();
    const spec = reason ? CONTINUE_BANNERS[reason] : null;
    if (bannerBox.dataset.reason === (reason || "")) return false;
    bannerBox.dataset.reason = reason || "";
    clear(bannerBox);
    bannerBox.hidden = !spec;
    if (spec) {
      bannerBox.append(
        h(doc, "span", { class: "banner-text", text: spec.text }),
        button(doc, { text: spec.button, variant: "primary", className: "banner-button", onClick: () => app.useBanner(spec.send) }),
      );
    }
    return true;
  }

  function renderConfirmBar(request) {
    if (confirmBar.dataset.id === (request ? request.id : "")) return;
    confirmBar.dataset.id = request ? request.id : "";
    clear(confirmBar);
    confirmBar.hidden = !request;
    if (!request) return;
    const prompt = promptMark(request.prompt);
    confirmBar.append(
      h(doc, "span", { class: "dot dot-orange pulse" }),
      h(doc, "span", { class: "confirm-prompt" }, prompt.icon ? icon(doc, prompt.icon, `confirm-mark confirm-mark-${prompt.tone}`) : null, prompt.text),
      h(
        doc,
        "span",
        { class: "confirm-choices" },
        request.choices.map((choice) =>
          button(doc, { text: choice.hint, variant: "outline", className: `confirm-choice ${choice.class}`, onClick: () => app.answerConfirmation(choice.answer) }),
        ),
      ),
    );
  }

  function renderSendControl() {
    const status = app.currentView().executingStatus;
    clear(sendButton);
    sendButton.className = `send-control send-${status}`;
    if (status === "stopping") {
      sendButton.disabled = true;
      sendButton.title = "正在停止任务...";
      sendButton.appendChild(icon(doc, "loader-circle", "spin"));
    } else if (status === "running") {
      sendButton.disabled = false;
      sendButton.title = "停止当前任务";
      sendButton.appendChild(icon(doc, "circle-stop"));
    } else {
      sendButton.disabled = app.shell.get().chatInput.trim() === "" || app.current() === null;
      sendButton.title = "发送";
      sendButton.appendChild(icon(doc, "send"));
    }
  }

  function renderEmpty(state, record) {
    initBox.hidden = state.currentSessionId !== null;
    const empty = state.currentSessionId !== null && record.messages.length === 0 && record.streamingContent === "" && record.executingStatus === "idle";
    emptyBox.hidden = !empty;
    chatList.hidden = state.currentSessionId === null;
    if (empty && !emptyBox.firstChild) {
      emptyBox.append(
        h(doc, "h1", { class: "hello" }, "你好，我是 ", h(doc, "span", { class: "hello-name", text: "Quelvo助手" })),
        h(doc, "p", { class: "hello-line", text: "说出你想做的，AI帮你快速开始" }),
        h(doc, "div", { class: "examples" }, EXAMPLES.map((text) => button(doc, { text, variant: "outline", className: "example", onClick: () => app.send(text) }))),
      );
    }
  }

  // The hold that keeps a loaded session's end in view, if any.
  let endHold = null;
  const holdingEnd = () => endHold !== null && endHold.holding();
  function releaseEndHold() {
    if (endHold) endHold.release();
    endHold = null;
  }

  function afterContentChange() {
    const metrics = scroll.measure(scroller);
    // While held, the hold follows the growth itself; a smooth scroll would
    // pass through places above the end.
    if (!holdingEnd() && nearEnd(metrics, view.lastHeight)) scroll.scrollToEnd(scroller, true);
    view.lastHeight = scroll.measure(scroller).scrollHeight;
  }

  // Draws what changed in the current session's record since the last draw.
  function renderChat() {
    view.renderQueued = false;
    const state = app.shell.get();
    const sessionId = state.currentSessionId;
    const record = app.sessions.get(sessionId);
    const previous = view.sessionId === sessionId ? view.record : null;
    if (!previous) {
      clear(messagesBox);
      view.renderedIds = [];
      view.nodes = new Map();
      if (view.streamNode) view.streamNode.remove();
      view.streamNode = null;
    }
    view.sessionId = sessionId;
    view.record = record;
    let contentChanged = false;
    if (!previous || previous.messages !== record.messages) {
      renderMessages(record.messages);
      contentChanged = true;
    }
    if (!previous || previous.streamingContent !== record.streamingContent || previous.streamingRole !== record.streamingRole) {
      setStreamNode(record);
      contentChanged = true;
    }
    if (!previous || previous.executingStatus !== record.executingStatus) {
      renderStateLine(record.executingStatus);
      renderSendControl();
      renderSidebar(state);
      sandboxSelect.disabled = record.executingStatus !== "idle";
    }
    if (renderBanner()) contentChanged = true;
    renderConfirmBar(record.confirmRequest);
    renderEmpty(state, record);
    if (contentChanged) afterContentChange();
  }

  function queueChatRender() {
    if (view.renderQueued) return;
    view.renderQueued = true;
    Promise.resolve().then(renderChat);
  }

  // ---- input, slash list ----
  function renderSlash() {
    const text = input.value;
    const items = slash.dismissedFor === text ? [] : slashMatches(text);
    if (items.length === 0) {
      slash = { ...slash, open: false, items: [], index: 0 };
    } else if (!slash.open || slash.items.length !== items.length) {
      slash = { ...slash, open: true, items, index: 0 };
    } else {
      slash = { ...slash, items };
    }
    clear(slashList);
    slashList.hidden = !slash.open;
    slash.items.forEach((entry, index) => {
      slashList.appendChild(
        h(
          doc,
          "button",
          {
            type: "button",
            class: `slash-item${index === slash.index ? " highlighted" : ""}`,
            on: {
              mousedown: (event) => event.preventDefault(),
              click: () => pickSlash(index),
            },
          },
          h(doc, "strong", { class: "mono", text: entry.command }),
          h(doc, "span", { class: "slash-description", text: `- ${entry.description}` }),
        ),
      );
    });
  }

  function closeSlash() {
    slash = { open: false, items: [], index: 0, dismissedFor: input.value };
    renderSlash();
  }

  function pickSlash(index) {
    const entry = slash.items[index];
    if (!entry) return;
    input.value = entry.command;
    app.setChatInput(input.value);
    closeSlash();
    input.focus();
  }

  function growInput() {
    input.style.height = "auto";
    const height = Math.min(scroll.contentHeight(input), INPUT_MAX_HEIGHT);
    if (height > 0) input.style.height = `${height}px`;
  }

  on(input, "input", () => {
    if (slash.dismissedFor !== null && slash.dismissedFor !== input.value) slash.dismissedFor = null;
    app.setChatInput(input.value);
    renderSlash();
    growInput();
  });

  on(input, "keydown", (event) => {
    if (event.isComposing) return;
    if (slash.open) {
      if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        const step = event.key === "ArrowDown" ? 1 : -1;
        slash.index = (slash.index + step + slash.items.length) % slash.items.length;
        renderSlash();
        return;
      }
      if (event.key === "Enter" || event.key === "Tab") {
        event.preventDefault();
        pickSlash(slash.index);
        return;
      }
      if (event.key === "Escape") {
        event.preventDefault();
        closeSlash();
        return;
      }
    }
    if (event.key === "Enter" && !event.shiftKey) {
      event.preventDefault();
      sendFromChat();
    }
  });

  function sendFromChat(text) {
    if (slash.open) closeSlash();
    return app.send(text);
  }

  on(sendButton, "click", () => {
    const status = app.currentView().executingStatus;
    if (status === "running") app.stopTask();
    else if (status === "idle") sendFromChat();
  });

  // ---- sandbox picker ----
  const sandboxFace = h(doc, "span", { class: "sandbox-face" });
  const sandboxSelect = selectBox(doc, { className: "sandbox-select", title: "沙箱策略", onChange: (value) => app.setSandboxPolicy(value) });
  const sandboxPicker = h(doc, "label", { class: "sandbox-picker", hidden: true }, sandboxFace, sandboxSelect);
  sandboxSlot.appendChild(sandboxPicker);

  function renderSandbox(sandbox) {
    sandboxPicker.hidden = sandbox.loading || sandbox.policies.length === 0;
    const options = [{ value: null, label: "不开启沙箱 (主进程运行)" }].concat(
      sandbox.policies.map((policy) => ({ value: policy.name, label: `${policy.name}${policy.network_enabled ? " 🌐" : ""}` })),
    );
    sandboxSelect.setOptions(options, sandbox.current);
    clear(sandboxFace);
    if (sandbox.current) {
      sandboxFace.className = "sandbox-face on";
      sandboxFace.append(icon(doc, "shield-check"), h(doc, "span", { text: `沙箱: ${sandbox.current}` }));
    } else {
      sandboxFace.className = "sandbox-face off";
      sandboxFace.append(icon(doc, "shield"), h(doc, "span", { text: "未开启沙箱" }));
    }
    sandboxSelect.disabled = app.taskInProgress();
  }

  // ---- pages, dialogs ----
  function goTo(page) {
    if (!app.leaveNeedsConfirm(page)) {
      app.setPage(page);
      return;
    }
    openDialog(doc, {
      title: "提示",
      body: "当前对话框有未发送的内容，切换页面后将会丢失。是否继续？",
      className: "leave-dialog",
      buttons: [
        { text: "取消", value: false },
        { text: "继续", value: true, variant: "primary" },
      ],
      onChoose: (go) => {
        if (go) app.setPage(page);
      },
    });
  }

  function renderPage(state) {
    chatPage.hidden = state.page !== "chat";
    settingsPage.hidden = state.page !== "settings";
    if (state.page === "settings" && !settingsView) {
      settingsView = mountSettings(settingsPage, { doc, bridge, clock, log });
    } else if (state.page !== "settings" && settingsView) {
      settingsView.unmount();
      clear(settingsPage);
      settingsView = null;
    }
  }

  function renderModal(request) {
    if (modal && (!request || modal.id !== request.id)) {
      modal.handle.close();
      modal = null;
    }
    if (!request || modal) return;
    const handle = openDialog(doc, {
      title: "更新检查",
      body: request.prompt,
      className: "update-modal",
      dismissable: false,
      buttons: request.choices.map((choice) => ({ text: choice.hint, value: choice.answer, variant: "outline" })),
      onChoose: (answer) => {
        modal = null;
        if (answer !== undefined) app.answerModal(answer);
      },
    });
    modal = { id: request.id, handle };
  }

  function renderCloseDialog(open) {
    if (!open || closeDialog) return;
    const remember = checkBox(doc, { label: "下次不再提示" });
    const body = h(doc, "div", { class: "close-body" }, h(doc, "p", { class: "dialog-body", text: "您想要最小化到系统托盘还是退出程序？" }), remember);
    closeDialog = openDialog(doc, {
      title: "关闭窗口",
      body,
      className: "close-dialog",
      buttons: [
        { text: "最小化到托盘", value: "minimize", variant: "outline" },
        { text: "退出程序", value: "exit", variant: "danger" },
      ],
      onChoose: (action) => {
        closeDialog = null;
        if (action) app.answerClose(action, remember.input.checked);
        else app.shell.set({ closeDialogOpen: false });
      },
    });
  }

  // ---- subscriptions ----
  cleanups.push(
    app.shell.subscribe((state, previous) => {
      if (state.chatInput !== input.value) {
        input.value = state.chatInput;
        renderSlash();
        growInput();
      }
      if (state.currentSessionId !== previous.currentSessionId || state.banner !== previous.banner) queueChatRender();
      if (state.chatInput !== previous.chatInput || state.currentSessionId !== previous.currentSessionId) renderSendControl();
      if (state.page !== previous.page) renderPage(state);
      if (
        state.page !== previous.page ||
        state.sidebarCollapsed !== previous.sidebarCollapsed ||
        state.sidebarTab !== previous.sidebarTab ||
        state.historySessions !== previous.historySessions ||
        state.scheduledSessions !== previous.scheduledSessions ||
        state.listsLoading !== previous.listsLoading ||
        state.currentSessionId !== previous.currentSessionId
      ) {
        renderSidebar(state);
      }
      if (state.sandbox !== previous.sandbox) renderSandbox(state.sandbox);
      if (state.initError !== previous.initError) {
        initErrorBox.hidden = state.initError === "";
        initErrorBox.textContent = state.initError ? `初始化失败：${state.initError}` : "";
      }
      if (state.modalConfirm !== previous.modalConfirm) renderModal(state.modalConfirm);
      if (state.closeDialogOpen !== previous.closeDialogOpen) renderCloseDialog(state.closeDialogOpen);
      if (state.currentSessionId !== previous.currentSessionId) releaseEndHold();
      if (state.endHolds !== previous.endHolds && !holdingEnd()) {
        releaseEndHold();
        endHold = scroll.holdAtEnd(scroller);
        view.lastHeight = scroll.measure(scroller).scrollHeight;
      }
      if (state.scrollRequests !== previous.scrollRequests && !holdingEnd()) {
        scroll.scrollToEnd(scroller, true);
        view.lastHeight = scroll.measure(scroller).scrollHeight;
      }
    }),
  );
  cleanups.push(
    app.sessions.subscribe((sessionId) => {
      if (sessionId === app.current()) queueChatRender();
    }),
  );

  // Y, N and Q answer the pending confirmation, except while typing in a field.
  on(win, "keydown", (event) => {
    if (event.defaultPrevented || event.ctrlKey || event.altKey || event.metaKey || event.isComposing) return;
    const key = String(event.key || "").toLowerCase();
    if (key !== "y" && key !== "n" && key !== "q") return;
    if (!app.currentView().confirmRequest || app.shell.get().page !== "chat") return;
    if (isEditable(doc.activeElement)) return;
    event.preventDefault();
    event.stopPropagation();
    app.answerConfirmation(key);
  });
  // The web view's own context menu is off everywhere; the row menu closes on
  // any click elsewhere.
  on(doc, "contextmenu", (event) => {
    event.preventDefault();
    closeRowMenu();
  });
  on(doc, "click", (event) => {
    if (rowMenu && !rowMenu.contains(event.target)) closeRowMenu();
  });

  renderSidebar(app.shell.get());
  renderSandbox(app.shell.get().sandbox);
  renderSendControl();
  renderChat();
  app.start();

  return {
    app,
    unmount() {
      app.stop();
      releaseEndHold();
      for (const cleanup of cleanups.splice(0)) cleanup();
      if (settingsView) settingsView.unmount();
      closeRowMenu();
      layout.remove();
    },
  };
}
