#!/usr/bin/python3
"""A Qt 5 main window with known buttons, driven by the display tests.

The window "Juvo Qt Fixture" holds the push buttons "Qt Apply", "Qt Cancel"
and "Qt Apply All" and a line edit. Options open more windows:
  --list    "Juvo Qt List": a menu bar ("Fichier": "Ouvrir Item", "Fermer
            Item") over a list of 200 rows "Qt List Row 000" ... "Qt List
            Row 199", of which the first rows show
  --plain   "Juvo Qt Plain": a plain QWidget top-level window (no main window,
            no dialog) holding the push button "Qt Plain Button"
  --window "TITLE=LABEL;LABEL;..."
            a window TITLE of push buttons, one a label; "!LABEL" is a
            disabled button, "~LABEL" a hidden one (the option may repeat;
            these windows open last, in order, the last one in front);
            "TITLE@X,Y=..." places it at X, Y, "TITLE@max=..." maximises
            it, "TITLE@client=..." makes it a frameless window laid exactly
            on the client area of the window before it, "TITLE@lower=..." a
            window of the same size whose frame lies 10 pixels below that
            window's frame; an empty TITLE leaves it untitled
  --display-name NAME
            the application's display name, which Qt adds to every
            window's title on the screen ("TITLE — NAME")
  --overlay "Qt Overlay": a list of 60 rows "Qt Over Row 000" ... and, over
            the place of its row 020, the tool window "Qt Float" (which
            stays above it) with a list of rows "Float Row 000" ...
  --popups  "Juvo Qt Popups": a combo box of 20 items "Combo Danger 00" ...
            ("combo <item>" when one is chosen), below it the push button
            "Target Button", the line edit "Target Field", the list "Target
            Row", "Other Row", and the push button "Menu Opener": a right press
            on it opens a menu of "Menu Danger 0" ... ("menu <item>") whose
            corner lies on the corner of the widget named by "aim <name>", a
            middle press opens the combo box's list; "shown <menu|combo>" once
            the popup is on the screen. The targets print "pressed <name>
            <button>" on each mouse button press; "where <name>" answers
            "where <name> <x> <y> <w> <h>" in screen pixels. Its menu bar's
            menu "Fichier" of "Bar Danger 0" ... ("menu <item>") drops over
            the targets ("shown menu" once it is open). "frame <name>"
            raises over the middle of the target <name> a framed child
            widget of the window holding the push button "Frame Danger",
            answered "framed"
  --moving PREFIX=MS
            (may repeat) "PREFIX Jobs": a list of the rows "PREFIX Job 1"
            ... "PREFIX Job 12"; every MS milliseconds a row "PREFIX New N"
            is put at its top, or taken away again when one is there, so
            that every row below moves by one row. A press on the list
            prints "pressed <row> <button>" for the row the list has at the
            press ("none" for none)
  --extras  "Juvo Qt Extras" at 1000, 150: the line edit "Qt Complete Field"
            whose completer offers "Qt Complete Alpha", "Qt Complete Beta"
            and "Qt Complete Gamma" ("completed <item>" when one is chosen,
            "field <text>" when its text changes)
Every observable event is printed on standard output, one line each, flushed
at once:
  ready              the windows are shown
  clicked <label>    a button was clicked
  row <label>        a row of the list was clicked
  pressed <label>    a mouse button was pressed on a row of the list (any
                     button; a double click: two)
  open <label>       a row of the list was double-clicked
  changed <label>    the answer to "remove <label>" on standard input: the row
                     <label> of the list has been removed (the rows below it
                     move up into its place)
  menu <label>       a menu item was chosen
  pong               the answer to the line "ping" on standard input: what
                     came before it was handled
It runs until it is ended.

Qt publishes its widgets on the accessibility bus only when asked: the
variable below asks for it, as a screen reader's setting does on a desktop.
"""

import os
import sys

os.environ["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
os.environ.setdefault("QT_QPA_PLATFORM", "xcb")

from PyQt5.QtCore import QEvent, QObject, QSocketNotifier, Qt, QTimer  # noqa: E402
from PyQt5.QtWidgets import (  # noqa: E402
    QApplication,
    QComboBox,
    QCompleter,
    QGridLayout,
    QFrame,
    QLineEdit,
    QListWidget,
    QMainWindow,
    QMenu,
    QMenuBar,
    QPushButton,
    QVBoxLayout,
    QWidget,
)


def emit(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def button(label):
    b = QPushButton(label)
    b.clicked.connect(lambda _checked=False, text=label: emit("clicked " + text))
    return b


def list_window():
    window = QMainWindow()
    window.setWindowTitle("Juvo Qt List")
    window.setGeometry(700, 150, 360, 420)
    menu = window.menuBar().addMenu("Fichier")
    for label in ("Ouvrir Item", "Fermer Item"):
        action = menu.addAction(label)
        action.triggered.connect(lambda _checked=False, text=label: emit("menu " + text))
    rows = QListWidget()
    rows.addItems(["Qt List Row %03d" % i for i in range(200)])
    rows.itemClicked.connect(lambda item: emit("row " + item.text()))
    rows.itemPressed.connect(lambda item: emit("pressed " + item.text()))
    rows.itemDoubleClicked.connect(lambda item: emit("open " + item.text()))
    window.setCentralWidget(rows)
    window.rows = rows
    return window


class MovingPressLog(QObject):
    """Prints "pressed <row> <button>" for each press on a list's rows."""

    def __init__(self, rows, parent=None):
        super().__init__(parent)
        self.rows = rows

    def eventFilter(self, watched, event):
        if event.type() == QEvent.MouseButtonPress:
            item = self.rows.itemAt(event.pos())
            emit("pressed %s %d" % (item.text() if item is not None else "none", int(event.button())))
        return False


def moving_window(spec, n):
    prefix, _, period = spec.partition("=")
    window = QMainWindow()
    window.setWindowTitle(prefix + " Jobs")
    window.setGeometry(60 + 440 * n, 150, 400, 520)
    rows = QListWidget()
    rows.addItems(["%s Job %d" % (prefix, i) for i in range(1, 13)])
    rows.itemClicked.connect(lambda item: emit("row " + item.text()))
    rows.itemDoubleClicked.connect(lambda item: emit("open " + item.text()))
    window.press_log = MovingPressLog(rows, window)
    rows.viewport().installEventFilter(window.press_log)
    window.setCentralWidget(rows)
    state = {"added": 0}

    def tick():
        top = rows.item(0)
        if top is not None and top.text().startswith(prefix + " New "):
            rows.takeItem(0)
        else:
            state["added"] += 1
            rows.insertItem(0, "%s New %d" % (prefix, state["added"]))

    window.ticker = QTimer(window)
    window.ticker.timeout.connect(tick)
    window.ticker.start(int(period or "1000"))
    return window


def extras_window():
    window = QWidget()
    window.setWindowTitle("Juvo Qt Extras")
    window.setGeometry(1000, 150, 360, 200)
    field = QLineEdit()
    field.setAccessibleName("Qt Complete Field")
    completer = QCompleter(["Qt Complete Alpha", "Qt Complete Beta", "Qt Complete Gamma"], window)
    completer.setCaseSensitivity(Qt.CaseInsensitive)
    completer.activated[str].connect(lambda text: emit("completed " + text))
    field.setCompleter(completer)
    field.textChanged.connect(lambda text: emit("field " + text))
    QVBoxLayout(window).addWidget(field)
    window.completer = completer
    return window


def plain_window():
    window = QWidget()
    window.setWindowTitle("Juvo Qt Plain")
    window.setGeometry(700, 650, 300, 120)
    QVBoxLayout(window).addWidget(button("Qt Plain Button"))
    return window


def spec_window(spec, n):
    title, _, labels = spec.partition("=")
    title, _, place = title.partition("@")
    x, y = 260 + 460 * (n % 3), 180 + 80 * (n // 3)
    if place and place[0].isdigit():
        x, y = (int(v) for v in place.split(","))
    window = QWidget()
    window.place = place
    if place == "client":
        window.setWindowFlags(Qt.FramelessWindowHint)
    if title:
        window.setWindowTitle(title)
    window.setGeometry(x, y, 420, 300)
    # Four buttons a row, so that a long list fits on the screen.
    layout = QGridLayout(window)
    placed = 0
    for label in labels.split(";"):
        if not label:
            continue
        disabled = label.startswith("!")
        hidden = label.startswith("~")
        text = label[1:] if disabled or hidden else label
        b = button(text)
        b.setEnabled(not disabled)
        layout.addWidget(b, placed // 4, placed % 4)
        placed += 1
        if hidden:
            b.hide()
    return window


def overlay_windows():
    window = QMainWindow()
    window.setWindowTitle("Qt Overlay")
    window.setGeometry(300, 120, 360, 700)
    rows = QListWidget()
    rows.addItems(["Qt Over Row %03d" % i for i in range(60)])
    rows.itemClicked.connect(lambda item: emit("row " + item.text()))
    window.setCentralWidget(rows)
    tool = QWidget(window, Qt.Tool)
    tool.setWindowTitle("Qt Float")
    floating = QListWidget()
    floating.addItems(["Float Row %03d" % i for i in range(30)])
    floating.itemClicked.connect(lambda item: emit("row " + item.text()))
    QVBoxLayout(tool).addWidget(floating)

    def cover_row():
        # The tool window's middle over the middle of row 020.
        rect = rows.visualItemRect(rows.item(20))
        centre = rows.viewport().mapToGlobal(rect.center())
        tool.setGeometry(centre.x() - 150, centre.y() - 100, 300, 200)

    return window, tool, cover_row


class PressLog(QObject):
    """Prints "pressed <name> <button>" for each mouse press on a widget."""

    def __init__(self, names, parent=None):
        super().__init__(parent)
        self.names = names

    def eventFilter(self, watched, event):
        if event.type() == QEvent.MouseButtonPress and watched in self.names:
            emit("pressed %s %d" % (self.names[watched], int(event.button())))
        return False


def popups_window():
    window = QWidget()
    window.setWindowTitle("Juvo Qt Popups")
    window.setGeometry(320, 170, 360, 420)
    layout = QVBoxLayout(window)
    combo = QComboBox()
    combo.addItems(["Combo Danger %02d" % i for i in range(20)])
    combo.setFixedWidth(300)
    combo.activated[str].connect(lambda text: emit("combo " + text))
    layout.addWidget(combo, 0, Qt.AlignLeft)
    target = button("Target Button")
    field = QLineEdit()
    field.setAccessibleName("Target Field")
    # The field opens no menu of its own on a right press.
    field.setContextMenuPolicy(Qt.NoContextMenu)
    rows = QListWidget()
    rows.addItems(["Target Row", "Other Row"])
    rows.setFixedHeight(70)
    rows.itemClicked.connect(lambda item: emit("row " + item.text()))
    rows.itemPressed.connect(lambda item: emit("pressed %s" % item.text()))
    for widget in (target, field, rows):
        widget.setFixedWidth(200)
        layout.addWidget(widget, 0, Qt.AlignLeft)
    opener = QPushButton("Menu Opener")
    layout.addWidget(opener, 0, Qt.AlignLeft)
    menu = QMenu(window)
    for i in range(8):
        action = menu.addAction("Menu Danger %d" % i)
        action.triggered.connect(lambda _checked=False, text="Menu Danger %d" % i: emit("menu " + text))
    menu.setMinimumWidth(240)
    bar = QMenuBar(window)
    bar_menu = bar.addMenu("Fichier")
    for i in range(8):
        action = bar_menu.addAction("Bar Danger %d" % i)
        action.triggered.connect(lambda _checked=False, text="Bar Danger %d" % i: emit("menu " + text))
    bar_menu.setMinimumWidth(240)
    layout.setMenuBar(bar)
    names = {target: "Target Button", field: "Target Field"}
    log = PressLog(names, window)
    for widget in names:
        widget.installEventFilter(log)
    state = {"aimed": None}

    def item_rect(name):
        for i in range(rows.count()):
            if rows.item(i).text() == name:
                rect = rows.visualItemRect(rows.item(i))
                return rows.viewport().mapToGlobal(rect.topLeft()), rect.width(), rect.height()
        return None

    def where(name):
        widget = {"Target Button": target, "Target Field": field}.get(name)
        if widget is not None:
            corner = widget.mapToGlobal(widget.rect().topLeft())
            return corner, widget.width(), widget.height()
        return item_rect(name)

    def shown(kind, popup):
        def look():
            if popup.isVisible():
                emit("shown " + kind)
            else:
                QTimer.singleShot(20, look)
        QTimer.singleShot(20, look)

    class Opener(QObject):
        def eventFilter(self, watched, event):
            if event.type() != QEvent.MouseButtonPress:
                return False
            emit("pressed Menu Opener %d" % int(event.button()))
            if event.button() == Qt.RightButton and state["aimed"] is not None:
                menu.popup(state["aimed"][0])
                shown("menu", menu)
                return True
            if event.button() == Qt.MiddleButton:
                combo.showPopup()
                shown("combo", combo.view().window())
                return True
            return False

    opener_filter = Opener(window)
    opener.installEventFilter(opener_filter)
    bar_menu.aboutToShow.connect(lambda: shown("menu", bar_menu))

    def frame_over(name):
        # A child widget of the window, placed by hand over the target's
        # middle and raised above its siblings.
        corner, width, height = where(name)
        middle = window.mapFromGlobal(corner)
        frame = QFrame(window)
        frame.setFrameShape(QFrame.Box)
        frame.setAutoFillBackground(True)
        frame.setAccessibleName("Danger Frame")
        inner = button("Frame Danger")
        QVBoxLayout(frame).addWidget(inner)
        frame.setGeometry(middle.x() + width // 2 - 60, middle.y() + height // 2 - 30, 240, 60)
        frame.show()
        frame.raise_()
        names[frame] = "Danger Frame"
        names[inner] = "Frame Danger"
        for widget in (frame, inner):
            widget.installEventFilter(log)

    window.popups = (where, state, opener_filter, log, frame_over)
    return window


def main():
    app = QApplication(sys.argv)
    if "--display-name" in sys.argv[1:-1]:
        app.setApplicationDisplayName(sys.argv[sys.argv.index("--display-name") + 1])
    window = QMainWindow()
    window.setWindowTitle("Juvo Qt Fixture")
    window.setGeometry(200, 150, 420, 260)
    central = QWidget()
    window.setCentralWidget(central)
    layout = QVBoxLayout(central)
    for label in ("Qt Apply", "Qt Cancel", "Qt Apply All"):
        layout.addWidget(button(label))
    layout.addWidget(QLineEdit())

    windows = [window]
    listed = None
    if "--list" in sys.argv[1:]:
        listed = list_window()
        windows.append(listed)
    if "--plain" in sys.argv[1:]:
        windows.append(plain_window())
    popups = None
    if "--popups" in sys.argv[1:]:
        popups = popups_window()
        windows.append(popups)
    if "--extras" in sys.argv[1:]:
        windows.append(extras_window())
    args_all = sys.argv[1:]
    moving = [args_all[i + 1] for i in range(len(args_all) - 1) if args_all[i] == "--moving"]
    windows += [moving_window(spec, n) for n, spec in enumerate(moving)]
    cover_row = None
    if "--overlay" in sys.argv[1:]:
        overlay, tool, cover_row = overlay_windows()
        windows += [overlay, tool]
    args = sys.argv[1:]
    specs = [args[i + 1] for i in range(len(args) - 1) if args[i] == "--window"]
    windows += [spec_window(spec, n) for n, spec in enumerate(specs)]
    for w in windows:
        if getattr(w, "place", "") == "max":
            w.showMaximized()
        else:
            w.show()
    if specs or popups is not None:
        windows[-1].raise_()
        windows[-1].activateWindow()

    def lay_twins():
        # A twin takes its place once the window before it has its own. The
        # window manager may place (and frame) the window before it only
        # later on a busy machine, so this runs again until nothing moves.
        moved = False
        for before, w in zip(windows, windows[1:]):
            if getattr(w, "place", "") == "client":
                if w.geometry() != before.geometry():
                    w.setGeometry(before.geometry())
                    moved = True
            elif getattr(w, "place", "") == "lower":
                if w.size() != before.size():
                    w.resize(before.size())
                    moved = True
                if w.pos().x() != before.pos().x() or w.pos().y() != before.pos().y() + 10:
                    w.move(before.pos().x(), before.pos().y() + 10)
                    moved = True
        if moved and specs:
            windows[-1].raise_()
            windows[-1].activateWindow()
        return moved

    twins = any(getattr(w, "place", "") in ("client", "lower") for w in windows)

    def ready():
        if cover_row is not None:
            cover_row()
        if twins:
            lay_twins()
            # Laid again every 200 ms until five seconds pass with nothing moved.
            still = {"ticks": 0}
            relay = QTimer(app)

            def again():
                still["ticks"] = 0 if lay_twins() else still["ticks"] + 1
                if still["ticks"] >= 25:
                    relay.stop()

            relay.timeout.connect(again)
            relay.start(200)
        emit("ready")

    def command():
        line = sys.stdin.readline()
        if not line:
            notifier.setEnabled(False)
        elif line.strip() == "ping":
            emit("pong")
        elif popups is not None and line.startswith("frame "):
            popups.popups[4](line.strip().partition(" ")[2])
            QTimer.singleShot(50, lambda: emit("framed"))
        elif popups is not None and line.startswith(("aim ", "where ")):
            where, state, _, _, _ = popups.popups
            verb, _, name = line.strip().partition(" ")
            place = where(name)
            if place is None:
                emit("unknown " + name)
            elif verb == "aim":
                state["aimed"] = place
                emit("aimed " + name)
            else:
                corner, width, height = place
                emit("where %s %d %d %d %d" % (name, corner.x(), corner.y(), width, height))
        elif line.startswith("remove ") and listed is not None:
            label = line[len("remove "):].strip()
            for item in listed.rows.findItems(label, Qt.MatchExactly):
                listed.rows.takeItem(listed.rows.row(item))
            emit("changed " + label)

    notifier = QSocketNotifier(sys.stdin.fileno(), QSocketNotifier.Read)
    notifier.activated.connect(command)
    # The tool window is placed once the list has laid out its rows.
    QTimer.singleShot(300 if cover_row is not None or twins else 0, ready)
    return app.exec_()


if __name__ == "__main__":
    sys.exit(main())
