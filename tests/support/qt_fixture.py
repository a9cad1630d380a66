#!/usr/bin/python3
"""A Qt 5 main window with known buttons, driven by the display tests.

The window "Juvo Qt Fixture" holds the push buttons "Qt Apply", "Qt Cancel"
and "Qt Apply All" and a line edit. Every observable event is printed on
standard output, one line each, flushed at once:
  ready              the window is shown
  clicked <label>    a button was clicked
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
    QMainWindow,
    QPushButton,
    QVBoxLayout,
    QWidget,
)


def emit(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    app = QApplication(sys.argv)
    window = QMainWindow()
    window.setWindowTitle("Juvo Qt Fixture")
    window.setGeometry(200, 150, 420, 260)
    central = QWidget()
    window.setCentralWidget(central)
    layout = QVBoxLayout(central)
    for label in ("Qt Apply", "Qt Cancel", "Qt Apply All"):
        button = QPushButton(label)
        button.clicked.connect(lambda _checked=False, text=label: emit("clicked " + text))
        layout.addWidget(button)
    layout.addWidget(QLineEdit())

    window.show()
    QTimer.singleShot(0, lambda: emit("ready"))
    return app.exec_()


if __name__ == "__main__":
    sys.exit(main())
