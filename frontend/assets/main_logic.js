// The main page's behaviour without its views: start-up, the current session,
// sending, stopping, confirmations, the sidebar's lists, the sandbox picker's
// data, the close dialog's answer, floating commands and the floating
// window's show and hide. Views read `shell` and `sessions` and call the
// methods here. No DOM here; time and timers come from the injected clock.

import { Store, SessionStore } from "./store.js";
import { confirmationChoices, continueReason, failureNotification, resolveSlash, resultAddsFinal, taskNotification } from "./chat_rules.js";
import { errorText, formatTime, newId } from "./shared.js";

export const INIT_RETRY_LIMIT = 50;
export const INIT_RETRY_MS = 200;
export const FLOATING_HIDE_MS = 5000;
export const FLOATING_COMMAND_DELAY_MS = 50;
export const SCROLL_AFTER_SEND_MS = 50;
export const SCROLL_AFTER_LOAD_MS = 100;

const RUNNING_CARD_TITLE = "任务执行中";

function runningCard(title) {
  return { id: "1", title, status: "running", subSteps: [] };
}

export class MainApp {
  // bridge: {invoke, listen, emit}; clock: {now, setTimeout, clearTimeout};
  // log: console-like.
  constructor({ bridge, clock, log = console }) {
    this.bridge = bridge;
    this.clock = clock;
    this.log = log;
    this.sessions = new SessionStore(clock);
    this.shell = new Store({
      page: "chat",
      currentSessionId: null,
      taskCards: [],
      sidebarCollapsed: false,
      reloadCounter: 0,
      chatInput: "",
      modalConfirm: null,
      closeDialogOpen: false,
      initError: "",
      banner: null,
      sidebarTab: "history",
      historySessions: [],
      scheduledSessions: [],
      listsLoading: false,
      sandbox: { loading: true, policies: [], current: null },
      scrollRequests: 0,
      endHolds: 0,
    });
    this.hideTimer = null;
    this.unlisteners = [];
    this.listsGeneration = 0;
    this.sandboxGeneration = 0;
    this.shell.subscribe((state, previous) => this.onShellChange(state, previous));
    this.reloadQueued = false;
    this.sessions.subscribe((sessionId, record, previous) => {
      if (sessionId === this.current() && (record.executingStatus === "idle") !== (previous.executingStatus === "idle")) this.queueListReload();
    });
  }

  current() {
    return this.shell.get().currentSessionId;
  }

  currentView() {
    return this.sessions.get(this.current());
  }

  // Whether the current chat reports a task in progress.
  taskInProgress() {
    const id = this.current();
    return id !== null && this.sessions.get(id).executingStatus !== "idle";
  }

  hasRunningCard() {
    return this.shell.get().taskCards.some((card) => card.status === "running");
  }

  async start() {
    const handlers = {
      "agent:message": (payload) => this.onMessage(payload),
      "agent:message_stream": (payload) => this.onStream(payload),
      "agent:confirm_request": (payload) => this.onConfirmRequest(payload),
      "agent:log": (payload) => this.log.info(`[${(payload && payload.session_id) || "global"}] ${payload && payload.text}`),
      "agent:init_error": (payload) => {
        if (payload && payload.error) this.shell.set({ initError: String(payload.error) });
      },
      "window:close_confirm": () => this.shell.set({ closeDialogOpen: true }),
      "floating:execute_command": (payload) => this.onFloatingCommand(payload || {}),
      "floating:input_active": (payload) => this.onFloatingInputActive(Boolean(payload && payload.active)),
    };
    const listening = Object.entries(handlers).map(async ([event, handler]) => {
      try {
        this.unlisteners.push(await this.bridge.listen(event, (message) => handler(message.payload)));
      } catch (error) {
        this.log.warn(`监听 ${event} 失败:`, errorText(error));
      }
    });
    await Promise.all(listening);
    this.bridge.invoke("notify_frontend_ready").catch((error) => this.log.warn("notify_frontend_ready 失败:", errorText(error)));
    this.bridge.invoke("check_update").catch((error) => this.log.warn("检查更新失败:", errorText(error)));
    this.createInitialSession(1);
    this.updateFloating();
    this.queueListReload();
  }

  stop() {
    for (const unlisten of this.unlisteners.splice(0)) unlisten();
    this.cancelHide();
  }

  async createInitialSession(attempt) {
    if (this.current() !== null) return;
    try {
      const id = await this.bridge.invoke("create_new_session");
      if (this.current() === null) this.setCurrentSession(id);
    } catch (error) {
      const text = errorText(error);
      if (!text.includes("尚未初始化")) {
        this.log.error("创建初始会话失败:", text);
      } else if (attempt >= INIT_RETRY_LIMIT) {
        this.log.error("创建初始会话失败，已达到最大重试次数:", text);
      } else {
        this.log.info(`应用尚未初始化，${INIT_RETRY_MS}ms 后重试 (${attempt}/${INIT_RETRY_LIMIT})`);
        this.clock.setTimeout(() => this.createInitialSession(attempt + 1), INIT_RETRY_MS);
      }
    }
  }

  // Makes `id` the current session; the chat reloads for it.
  setCurrentSession(id) {
    if (id === this.current()) return;
    const record = this.sessions.get(id);
    // The conversation opened is held at its end from before it is drawn
    // (the messages already in memory are drawn at once).
    this.shell.set((state) => ({
      currentSessionId: id,
      taskCards: record.executingStatus !== "idle" ? [runningCard(RUNNING_CARD_TITLE)] : [],
      endHolds: state.endHolds + 1,
    }));
    if (record.executingStatus === "idle") this.loadMessages(id);
    this.loadSandbox(id);
  }

  async loadMessages(id) {
    let messages = [];
    try {
      const records = await this.bridge.invoke("get_current_messages", { sessionId: id });
      messages = (Array.isArray(records) ? records : []).map((item) => {
        const message = { id: item.id, role: item.role, content: item.content, timestamp: item.timestamp };
        if (item.success !== undefined && item.success !== null) message.success = item.success;
        return message;
      });
    } catch (error) {
      this.log.warn("加载会话消息失败:", errorText(error));
    }
    this.sessions.setMessages(id, messages);
    // The end is held (again, when the user left it meanwhile) from before
    // the messages are drawn, so that no frame shows the top of a long
    // conversation however long it takes to be laid out; the scroll 100 ms
    // later finds it held.
    if (id === this.current()) this.shell.set((state) => ({ endHolds: state.endHolds + 1 }));
    this.requestScroll(SCROLL_AFTER_LOAD_MS);
  }

  // Asks the chat to scroll to its end `ms` from now (it does not while the
  // end is held).
  requestScroll(ms) {
    this.clock.setTimeout(() => this.shell.set((state) => ({ scrollRequests: state.scrollRequests + 1 })), ms);
  }

  setChatInput(text) {
    this.shell.set({ chatInput: text });
  }

  // The chat's send operation: `text`, else the input's text.
  async send(text) {
    const given = text === undefined || text === null ? this.shell.get().chatInput : String(text);
    if (given.trim() === "") return;
    const sessionId = this.current();
    if (sessionId === null) {
      this.log.warn("会话尚未就绪，消息未发送");
      return;
    }
    if (this.sessions.get(sessionId).executingStatus !== "idle") {
      this.log.warn("当前会话已有任务在执行，消息未发送");
      return;
    }
    const question = resolveSlash(given);
    this.shell.set({ banner: null });
    this.sessions.addMessage(sessionId, { id: newId(this.clock), role: "user", content: question, timestamp: formatTime(this.clock.now()) });
    this.requestScroll(SCROLL_AFTER_SEND_MS);
    this.shell.set({ chatInput: "", taskCards: [runningCard(question)] });
    this.sessions.setExecuting(sessionId, "running");
    this.askSidebarReload();

    let result;
    try {
      result = await this.bridge.invoke("execute_question", { question, sessionId });
    } catch (error) {
      this.shell.set({ banner: null });
      this.notify(failureNotification(question));
      if (this.current() === sessionId) {
        this.sessions.addMessage(sessionId, {
          id: newId(this.clock),
          role: "assistant_final",
          content: `执行失败: ${errorText(error)}`,
          timestamp: formatTime(this.clock.now()),
        });
        this.shell.set({ taskCards: [] });
      }
      this.sessions.updateSession(sessionId, { executingStatus: "idle", streamingContent: "" });
      this.askSidebarReload();
      return;
    }
    result = result || {};
    const reason = continueReason(result);
    this.shell.set({ banner: reason ? { sessionId, reason } : null });
    this.notify(taskNotification(question, result.exit_reason));
    const stillCurrent = this.current() === sessionId;
    if (resultAddsFinal(result) && stillCurrent) {
      this.sessions.addMessage(sessionId, {
        id: newId(this.clock),
        role: "assistant_final",
        content: String(result.content ?? ""),
        timestamp: formatTime(this.clock.now()),
      });
    }
    if (stillCurrent) this.shell.set({ taskCards: [] });
    this.sessions.updateSession(sessionId, { executingStatus: "idle", streamingContent: "" });
    this.askSidebarReload();
  }

  notify(notification) {
    this.bridge.invoke("send_task_notification", notification).catch((error) => this.log.error("发送通知失败:", errorText(error)));
  }

  // The stop button.
  async stopTask() {
    const sessionId = this.current();
    if (sessionId === null) return;
    this.sessions.setExecuting(sessionId, "stopping");
    try {
      await this.bridge.invoke("stop_current_task", { sessionId });
      this.log.info(`✅ 已发送停止信号 (session: ${sessionId})`);
      this.sessions.updateSession(sessionId, { streamingContent: "" });
    } catch (error) {
      this.log.error("❌ 停止任务失败:", errorText(error));
    }
    this.shell.set({ taskCards: [] });
    this.sessions.setExecuting(sessionId, "idle");
  }

  // Whether the continue banner shows, and for which reason (null when not).
  bannerReason() {
    const { banner, currentSessionId } = this.shell.get();
    if (!banner || banner.sessionId !== currentSessionId || this.taskInProgress()) return null;
    return banner.reason;
  }

  useBanner(sendText) {
    this.shell.set({ banner: null });
    return this.send(sendText);
  }

  onMessage(payload) {
    if (!payload || !payload.msg_content || !payload.session_id) return;
    const sessionId = payload.session_id;
    const message = { id: newId(this.clock), role: payload.msg_type, content: payload.msg_content, timestamp: formatTime(this.clock.now()) };
    if (payload.success !== undefined && payload.success !== null) message.success = payload.success;
    this.sessions.addMessage(sessionId, message);
    if (payload.msg_type === "assistant_final") {
      this.sessions.updateSession(sessionId, { executingStatus: "idle", streamingContent: "" });
      this.shell.set({ taskCards: [] });
    }
  }

  onStream(payload) {
    if (!payload || !payload.session_id) return;
    if (payload.stopped === true) this.sessions.finalizeStream(payload.session_id);
    else this.sessions.appendStreamingContent(payload.session_id, String(payload.content ?? ""), payload.msg_type);
  }

  onConfirmRequest(payload) {
    if (!payload || !payload.id) return;
    const request = {
      id: payload.id,
      prompt: String(payload.prompt ?? ""),
      choices: confirmationChoices(payload.kind),
    };
    if (payload.session_id) {
      request.sessionId = payload.session_id;
      this.sessions.setConfirmRequest(payload.session_id, request);
    } else {
      this.shell.set({ modalConfirm: request });
    }
  }

  // Answers the current session's pending confirmation (the bar's buttons
  // and the Y, N and Q keys).
  async answerConfirmation(answer) {
    const sessionId = this.current();
    const request = this.sessions.get(sessionId).confirmRequest;
    if (!request) return false;
    try {
      await this.bridge.invoke("submit_user_confirmation", { id: request.id, input: answer });
    } catch (error) {
      this.log.error("提交确认失败:", errorText(error));
    }
    const now = this.sessions.get(sessionId).confirmRequest;
    if (now && now.id === request.id) this.sessions.setConfirmRequest(sessionId, null);
    return true;
  }

  // Answers the session-less confirmation shown in the update modal.
  async answerModal(answer) {
    const request = this.shell.get().modalConfirm;
    if (!request) return;
    this.shell.set({ modalConfirm: null });
    try {
      await this.bridge.invoke("submit_user_confirmation", { id: request.id, input: answer });
    } catch (error) {
      this.log.error("提交确认失败:", errorText(error));
    }
  }

  async answerClose(action, remember) {
    this.shell.set({ closeDialogOpen: false });
    try {
      await this.bridge.invoke("handle_close_confirm", { action, remember: Boolean(remember) });
    } catch (error) {
      this.log.error("处理关闭确认失败:", errorText(error));
    }
  }

  // Whether going to `page` must first ask about the unsent input.
  leaveNeedsConfirm(page) {
    const state = this.shell.get();
    return page !== state.page && state.page === "chat" && state.chatInput.trim() !== "";
  }

  // Goes to `page` ("chat" or "settings"); leaving the chat forgets its input.
  setPage(page) {
    const state = this.shell.get();
    if (page === state.page) return;
    this.shell.set(state.page === "chat" ? { page, chatInput: "" } : { page });
  }

  async newConversation() {
    if (this.taskInProgress()) {
      this.log.warn("任务执行中，无法新建对话");
      return;
    }
    let id = null;
    try {
      id = await this.bridge.invoke("create_new_session");
    } catch (error) {
      this.log.error("❌ 创建新会话失败:", errorText(error));
    }
    this.setPage("chat");
    this.shell.set({ taskCards: [] });
    if (id !== null && id !== undefined) {
      this.setCurrentSession(id);
      this.askSidebarReload();
    }
  }

  async switchTo(id) {
    if (this.taskInProgress()) {
      this.log.warn("任务执行中，无法切换会话");
      return;
    }
    try {
      await this.bridge.invoke("switch_session", { sessionId: id });
    } catch (error) {
      this.log.error("❌ 切换会话失败:", errorText(error));
      return;
    }
    this.shell.set({ taskCards: [] });
    this.setCurrentSession(id);
  }

  async deleteSession(id) {
    try {
      await this.bridge.invoke("delete_session", { sessionId: id });
    } catch (error) {
      this.log.error("❌ 删除会话失败:", errorText(error));
      return;
    }
    if (id === this.current()) await this.newConversation();
    this.askSidebarReload();
  }

  setSidebarTab(tab) {
    this.shell.set({ sidebarTab: tab });
  }

  toggleSidebar() {
    this.shell.set((state) => ({ sidebarCollapsed: !state.sidebarCollapsed }));
  }

  askSidebarReload() {
    this.shell.set((state) => ({ reloadCounter: state.reloadCounter + 1 }));
  }

  // The lists reload when the tab, the running state or the reload counter
  // changes; changes in one turn of the page share one load.
  queueListReload() {
    if (this.reloadQueued) return;
    this.reloadQueued = true;
    Promise.resolve().then(() => {
      this.reloadQueued = false;
      this.reloadLists();
    });
  }

  // Loads both lists together; a failed load gives an empty list. Only the
  // latest load's answers are kept.
  async reloadLists() {
    const generation = ++this.listsGeneration;
    this.shell.set({ listsLoading: true });
    const load = (name) =>
      this.bridge.invoke(name).then(
        (rows) => (Array.isArray(rows) ? rows : []),
        (error) => {
          this.log.warn(`${name} 失败:`, errorText(error));
          return [];
        },
      );
    const [historySessions, scheduledSessions] = await Promise.all([load("get_history_sessions"), load("get_scheduled_sessions")]);
    if (generation !== this.listsGeneration) return;
    this.shell.set({ historySessions, scheduledSessions, listsLoading: false });
  }

  async loadSandbox(sessionId) {
    const generation = ++this.sandboxGeneration;
    this.shell.set({ sandbox: { loading: true, policies: [], current: null } });
    let policies = [];
    let current = null;
    try {
      const [response, policyName] = await Promise.all([
        this.bridge.invoke("get_sandbox_policies"),
        this.bridge.invoke("get_session_sandbox_policy", { sessionId }),
      ]);
      policies = response && Array.isArray(response.policies) ? response.policies : [];
      current = policyName ?? null;
    } catch (error) {
      this.log.error("加载沙箱策略失败:", errorText(error));
    }
    if (generation !== this.sandboxGeneration) return;
    this.shell.set({ sandbox: { loading: false, policies, current } });
  }

  async setSandboxPolicy(policyName) {
    const sessionId = this.current();
    if (sessionId === null) return;
    try {
      await this.bridge.invoke("set_session_sandbox_policy", { sessionId, policyName: policyName ?? null });
    } catch (error) {
      this.log.error("设置沙箱策略失败:", errorText(error));
      this.shell.set((state) => ({ sandbox: { ...state.sandbox } }));
      return;
    }
    this.shell.set((state) => ({ sandbox: { ...state.sandbox, current: policyName ?? null } }));
  }

  async onFloatingCommand(payload) {
    const command = typeof payload.command === "string" ? payload.command : "";
    if (command.trim() === "") return;
    let target = payload.sessionId || this.current();
    if (!target) {
      try {
        target = await this.bridge.invoke("create_new_session");
      } catch (error) {
        this.log.error("创建会话失败:", errorText(error));
        return;
      }
    }
    if (target !== this.current()) this.setCurrentSession(target);
    this.clock.setTimeout(() => {
      if (this.shell.get().page !== "chat") {
        this.log.warn("ChatPage sendRef 未就绪");
        return;
      }
      this.send(command);
    }, FLOATING_COMMAND_DELAY_MS);
  }

  onShellChange(state, previous) {
    if (state.sidebarTab !== previous.sidebarTab || state.reloadCounter !== previous.reloadCounter) this.queueListReload();
    if (state.taskCards !== previous.taskCards || state.currentSessionId !== previous.currentSessionId) this.updateFloating();
  }

  // Tells the floating page what runs, and shows its window while a card
  // runs or hides it 5000 ms after none does.
  updateFloating() {
    const { taskCards, currentSessionId } = this.shell.get();
    const card = taskCards.find((item) => item.status === "running");
    const payload = { isTaskRunning: Boolean(card) };
    if (card) {
      payload.currentTask = card.title;
      payload.taskSubSteps = card.subSteps;
    }
    if (currentSessionId !== null) payload.sessionId = currentSessionId;
    this.bridge.emit("floating:update", payload).catch((error) => this.log.warn("floating:update 发送失败:", errorText(error)));
    this.cancelHide();
    if (card) {
      this.bridge.invoke("show_floating_window").catch((error) => this.log.warn("显示浮窗失败:", errorText(error)));
    } else {
      this.armHide();
    }
  }

  onFloatingInputActive(active) {
    if (active) this.cancelHide();
    else if (!this.hasRunningCard() && this.hideTimer === null) this.armHide();
  }

  armHide() {
    this.hideTimer = this.clock.setTimeout(() => {
      this.hideTimer = null;
      this.bridge.invoke("hide_floating_window").catch((error) => this.log.warn("隐藏浮窗失败:", errorText(error)));
    }, FLOATING_HIDE_MS);
  }

  cancelHide() {
    if (this.hideTimer !== null) this.clock.clearTimeout(this.hideTimer);
    this.hideTimer = null;
  }
}
