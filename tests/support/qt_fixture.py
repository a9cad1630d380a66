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
            these windows open last, in order, the last one in front)
  --overlay "Qt Overlay": a list of 60 rows "Qt Over Row 000" ... and, over
            the place of its row 020, the tool window "Qt Float" (which
            stays above it) with a list of rows "Float Row 000" ...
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

from PyQt5.QtCore import QSocketNotifier, Qt, QTimer  # noqa: E402
from PyQt5.QtWidgets import (  # noqa: E402
    QApplication,
    QGridLayout,
    QLineEdit,
    QListWidget,
    QMainWindow,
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


def plain_window():
    window = QWidget()
    window.setWindowTitle("Juvo Qt Plain")
    window.setGeometry(700, 650, 300, 120)
    QVBoxLayout(window).addWidget(button("Qt Plain Button"))
    return window


def spec_window(spec, n):
    title, _, labels = spec.partition("=")
    window = QWidget()
    window.setWindowTitle(title)
    window.setGeometry(260 + 460 * (n % 3), 180 + 80 * (n // 3), 420, 300)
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


def main():
    app = QApplication(sys.argv)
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
    cover_row = None
    if "--overlay" in sys.argv[1:]:
        overlay, tool, cover_row = overlay_windows()
        windows += [overlay, tool]
    args = sys.argv[1:]
    specs = [args[i + 1] for i in range(len(args) - 1) if args[i] == "--window"]
    windows += [spec_window(spec, n) for n, spec in enumerate(specs)]
    for w in windows:
        w.show()
    if specs:
        windows[-1].raise_()
        windows[-1].activateWindow()

    def ready():
        if cover_row is not None:
            cover_row()
        emit("ready")

    def command():
        line = sys.stdin.readline()
        if not line:
            notifier.setEnabled(False)
        elif line.strip() == "ping":
            emit("pong")
        elif line.startswith("remove ") and listed is not None:
            label = line[len("remove "):].strip()
            for item in listed.rows.findItems(label, Qt.MatchExactly):
                listed.rows.takeItem(listed.rows.row(item))
            emit("changed " + label)

    notifier = QSocketNotifier(sys.stdin.fileno(), QSocketNotifier.Read)
    notifier.activated.connect(command)
    # The tool window is placed once the list has laid out its rows.
    QTimer.singleShot(300 if cover_row is not None else 0, ready)
    return app.exec_()


if __name__ == "__main__":
    sys.exit(main())
