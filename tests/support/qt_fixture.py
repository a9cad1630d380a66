#!/usr/bin/python3
"""A Qt 5 main window with known buttons, driven by the display tests.

The window "Juvo Qt Fixture" holds the push buttons "Qt Apply", "Qt Cancel"
and "Qt Apply All" and a line edit. Options open more windows:
  --list    "Juvo Qt List": a menu bar ("Fichier": "Ouvrir Item", "Fermer
            Item") over a list of 200 rows "Qt List Row 000" ... "Qt List
            Row 199", of which the first rows show
  --plain   "Juvo Qt Plain": a plain QWidget top-level window (no main window,
            no dialog) holding the push button "Qt Plain Button"
Every observable event is printed on standard output, one line each, flushed
at once:
  ready              the windows are shown
  clicked <label>    a button was clicked
  row <label>        a row of the list was clicked
  menu <label>       a menu item was chosen
It runs until it is ended.

Qt publishes its widgets on the accessibility bus only when asked: the
variable below asks for it, as a screen reader's setting does on a desktop.
"""

import os
import sys

os.environ["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
os.environ.setdefault("QT_QPA_PLATFORM", "xcb")

from PyQt5.QtCore import QTimer  # noqa: E402
from PyQt5.QtWidgets import (  # noqa: E402
    QApplication,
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
    window.setCentralWidget(rows)
    return window


def plain_window():
    window = QWidget()
    window.setWindowTitle("Juvo Qt Plain")
    window.setGeometry(700, 650, 300, 120)
    QVBoxLayout(window).addWidget(button("Qt Plain Button"))
    return window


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
    if "--list" in sys.argv[1:]:
        windows.append(list_window())
    if "--plain" in sys.argv[1:]:
        windows.append(plain_window())
    for w in windows:
        w.show()
    QTimer.singleShot(0, lambda: emit("ready"))
    return app.exec_()


if __name__ == "__main__":
    sys.exit(main())
