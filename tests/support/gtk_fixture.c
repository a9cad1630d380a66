/* A GTK 3 application with known widgets, driven by the display tests.
 *
 * Every observable event is printed on standard output, one line each, and
 * flushed at once so that a test reading the pipe sees it:
 *   ready                         the main window is mapped
 *   clicked <name>                a button was activated
 *   entry <text>                  the entry's text changed
 *   wheel <up|down|left|right>    one wheel step over the scrollable area
 *   press <button> <x> <y>        a button press on the drawing area (root coordinates)
 *   motion <x> <y>                a motion with a button held on the drawing area
 *   release <button> <x> <y>      a button release on the drawing area
 *   key <name>                    a key press in the main window (keysym name)
 * The drawing area is painted rgb(0x12, 0x34, 0x56).
 *   copied <text>                 the clipboard was taken with <text>
 *   where <name> <x> <y> <w> <h>  a widget's rectangle in root coordinates
 *   focused <name>                a widget took the keyboard focus (button, entry)
 *   row <label>                   a row of the list window was activated
 *   offset <value>                the list window's scroll position (its
 *                                 vertical adjustment, 3 decimals) changed or
 *                                 was asked for
 *   menu <label>                  an item of the lists window's menu was activated
 *   activated <name>              Enter was pressed in the edge window's entry
 *   top <list> <index>            the "top" command was done (see below)
 *   focus <name|none>             answer to "whofocus" (see below)
 *   pong                          answer to "ping": what came before was handled
 *
 * Commands on standard input, one a line: "copy <text>", "where <name>"
 * (press_button, entry, drawing, scroll, window, rows), "settext <text>" (the
 * entry's text), "focus <name>" (press_button or entry takes the focus),
 * "offset" (prints the list's scroll position), "scrollto <value>" (sets
 * it), "open <ms> <title>" (a window titled <title> opens <ms> milliseconds
 * later), "top <list> <index>" (the list "alpha", "beta" or "tree" of the lists
 * window scrolls row <index> to its top), "whofocus" (the widget that has the
 * focus in the edge window), "ping" and "quit".
 *
 * Options: --second opens a second titled window; --widgets N adds N buttons
 * and N labels, in boxes of 50 pairs each; --rows N opens the list window
 * "Juvo Rows", a list box of N rows ("Row 0", "Row 1", ...) in a scrolled
 * window; --row-prefix P names those rows P0, P1, ... ("Row " unless given)
 * and --rows-from S numbers them from S; --lists opens
 * "Juvo Lists": a menu bar ("Fichier": "Ouvrir Item", "Fermer Item") over two
 * list boxes of 150 rows "Alpha Row 000"... and 30 rows "Beta Row 000"...
 * and a tree view of 30 rows "Tree Row 000"..., each in a scrolled window
 * (a tree view row is activated by a double click); --edge opens "Juvo
 * Edge", placed so that its right half lies beyond the right edge of a 1920
 * pixels wide screen: the entry "Edge Entry" (which has the focus) and the
 * button "Edge Right" (whose centre is off the screen); --no-input leaves
 * standard input unread (the end of it does not end the fixture).
 * --window "TITLE=LABEL;LABEL;..." opens a window TITLE of push buttons, one
 * a label, each printing "clicked <label>" ("TITLE@X,Y=..." asks for the
 * place X, Y, "TITLE@max=..." maximises it; an empty TITLE leaves it
 * untitled): a label written "!LABEL" is a
 * disabled button, "~LABEL" a hidden one. --menu "MENU=ITEM;ITEM;..." gives
 * the window opened last a menu bar with the menu MENU of those items.
 * Those windows open after the main window, in order, the last one in front;
 * "ready" waits for them. The command "closemenus" closes the open menus.
 * --dodge "X,Y" opens, in front of all, the 200 x 100 window "Juvo Dodge" at
 * X, Y, which on a button press prints "dodge press" and moves away.
 * A spec window's buttons also print "pressed <label> <button>" on each
 * press of a mouse button (a double click: two), whatever it does then; a
 * label written "^LABEL" is a button whose window moves 300 pixels down the
 * first time the pointer comes over it ("shied <label>"); one written
 * ">LABEL" opens, on its first click, the window "Juvo Dialog" holding the
 * spec button "Dialog Danger", its middle over the button's ("opened Juvo
 * Dialog").
 * --popups opens "Juvo Popups" at 300, 150: a combo box "Popup Combo" of 20
 * items "Combo Danger 00"... (choosing one prints "combo <item>"), below it
 * the button "Target Button", the entry "Target Field", the list "Target
 * Row", "Other Row", and the button "Menu Opener": a right press on it opens
 * a menu of "Menu Danger 0"... ("menu <item>" when chosen) whose corner lies
 * on the corner of the widget named by the command "aim <name>" (the
 * button, the field or the row), a middle press opens the combo box's list,
 * each with the press as its trigger (so with the toolkit's grab); "shown
 * <menu|combo>" once the popup is on the screen. Each of the target widgets
 * prints "pressed <name> <button>" on a mouse button press, the field
 * "focused Target Field" when it takes the focus; "where <name>" answers
 * their rectangles.
 * In the popups window, "popover <name>" opens a popover drawn inside the
 * window (no window of its own) over the target <name>, holding the button
 * "Popover Danger" ("pressed Popover Danger <button>", "clicked Popover
 * Danger"), answered "popover shown"; "free-popover <name>" the same, not
 * modal (it leaves the rest of the window to the pointer and keyboard);
 * "scrolled-popover <name>" the same popover not modal, attached to the
 * button "Scroll Anchor" in a small scrolled window beside the target,
 * reaching out of that scrolled window over the target <name>;
 * "notify <name>" shows over the middle of the target <name>, as a later
 * layer of the window's overlay, the notification "File deleted" with its
 * button "Undo" ("pressed Undo <button>", "clicked Undo"), answered
 * "notified"; "dialog" opens the modal dialog
 * "Juvo Draft" away from the targets, its entry holding the draft "draft
 * text", answered "dialog shown"; the dialog prints "dialog response <id>"
 * when it is answered or closed (Escape cancels it). "cover X Y W H" in the
 * popups window's own process shows its tooltip-like window there (a
 * popup of the targets' own program).
 * --cover, in its own process, shows on the command "cover X Y W H" a
 * window that no window manager manages (as a tooltip is) at that place,
 * holding the button "Cover Danger" ("pressed Cover Danger <button>",
 * "clicked Cover Danger"), answered "covered"; "uncover" hides it
 * ("uncovered"); "menu X Y" pops up a menu of "Held Menu 0"... at X, Y
 * (holding the pointer and keyboard, as every open menu does), answered
 * "shown menu".
 * --moving "PREFIX=MS" (repeatable) opens the window "PREFIX Jobs", a list
 * box of the rows "PREFIX Job 1" ... "PREFIX Job 12" in a scrolled window;
 * every MS milliseconds a row "PREFIX New N" is put at its top, or taken
 * away again when one is there, so that every row below moves by one row.
 * A press on the list prints "pressed <row> <button>" for the row the list
 * has at the press (none: "pressed none <button>"); an activated row prints
 * "row <row>".
 * --extras opens "Juvo Extras" at 1000, 150: the entry "Complete Field"
 * whose completion offers "Complete Alpha", "Complete Beta" and "Complete
 * Gamma" ("completed <item>" when one is chosen, "field <text>" when its
 * text changes); the command "panel" shows at 1000, 600 a window that no
 * window manager manages (a panel) holding the buttons "Panel One" and
 * "Panel Two" ("clicked <label>"), answered "panel shown".
 * Commands that change a spec window's button <label> in place, each
 * answered "changed <label>": "remove <label>", "replace <label>=<new>" (a
 * new button <new> in its place), "rename <label>=<new>" (the same button
 * relabelled), "move <label>" (to a cell right of the others), "disable
 * <label>". */

#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static GtkWidget* g_window;
static GtkWidget* g_button;
static GtkWidget* g_entry;
static GtkWidget* g_drawing;
static GtkWidget* g_scroll;
static GtkWidget* g_rows_scroll;
static GtkWidget* g_alpha;
static GtkWidget* g_beta;
static GtkWidget* g_tree;
static GtkWidget* g_edge_window;
static gboolean g_ready_printed;
static int g_unmapped; /* windows still to be mapped before "ready" */
static GList* g_menus;   /* the menus of the --menu option */
static GHashTable* g_popup_targets; /* the --popups window's widgets by name */
static void popups_command(const char* line);
static void show_panel(void);

static void emit(const char* format, ...) G_GNUC_PRINTF(1, 2);
static void change_spec_button(const char* verb, const char* args);
static void emit(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  putchar('\n');
  fflush(stdout);
}

static void set_accessible_id(GtkWidget* widget, const char* id) {
  gtk_widget_set_name(widget, id);
  AtkObject* accessible = gtk_widget_get_accessible(widget);
  if (accessible != NULL) {
    atk_object_set_accessible_id(accessible, id);
    atk_object_set_name(accessible, id);
  }
}

static void on_clicked(GtkButton* button, gpointer data) {
  (void)button;
  emit("clicked %s", (const char*)data);
}

static void on_entry_changed(GtkEditable* editable, gpointer data) {
  (void)data;
  emit("entry %s", gtk_entry_get_text(GTK_ENTRY(editable)));
}

static gboolean on_scroll(GtkWidget* widget, GdkEventScroll* event, gpointer data) {
  (void)widget;
  (void)data;
  switch (event->direction) {
    case GDK_SCROLL_UP:
      emit("wheel up");
      break;
    case GDK_SCROLL_DOWN:
      emit("wheel down");
      break;
    case GDK_SCROLL_LEFT:
      emit("wheel left");
      break;
    case GDK_SCROLL_RIGHT:
      emit("wheel right");
      break;
    case GDK_SCROLL_SMOOTH:
      if (event->delta_y < 0) emit("wheel up");
      if (event->delta_y > 0) emit("wheel down");
      if (event->delta_x < 0) emit("wheel left");
      if (event->delta_x > 0) emit("wheel right");
      break;
  }
  return TRUE;
}

static gboolean on_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  (void)widget;
  (void)data;
  if (event->type == GDK_BUTTON_PRESS) emit("press %u %d %d", event->button, (int)event->x_root, (int)event->y_root);
  return TRUE;
}

static gboolean on_release(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  (void)widget;
  (void)data;
  emit("release %u %d %d", event->button, (int)event->x_root, (int)event->y_root);
  return TRUE;
}

static gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  (void)widget;
  (void)data;
  if (event->state & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) {
    emit("motion %d %d", (int)event->x_root, (int)event->y_root);
  }
  return TRUE;
}

/* The drawing area is painted in one known colour, rgb(0x12, 0x34, 0x56),
 * for capture tests. */
static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  (void)widget;
  (void)data;
  cairo_set_source_rgb(cr, 0x12 / 255.0, 0x34 / 255.0, 0x56 / 255.0);
  cairo_paint(cr);
  return TRUE;
}

static gboolean on_focus_in(GtkWidget* widget, GdkEvent* event, gpointer data) {
  (void)widget;
  (void)event;
  emit("focused %s", (const char*)data);
  return FALSE;
}

static void on_row_activated(GtkListBox* list, GtkListBoxRow* row, gpointer data) {
  (void)list;
  (void)data;
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(row));
  emit("row %s", label != NULL ? gtk_label_get_text(GTK_LABEL(label)) : "?");
}

static void print_offset(void) {
  GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(g_rows_scroll));
  emit("offset %.3f", gtk_adjustment_get_value(adjustment));
}

static void on_offset_changed(GtkAdjustment* adjustment, gpointer data) {
  (void)adjustment;
  (void)data;
  print_offset();
}

static void on_tree_row_activated(GtkTreeView* view, GtkTreePath* path, GtkTreeViewColumn* column, gpointer data) {
  (void)column;
  (void)data;
  GtkTreeModel* model = gtk_tree_view_get_model(view);
  GtkTreeIter iter;
  gchar* label = NULL;
  if (gtk_tree_model_get_iter(model, &iter, path)) gtk_tree_model_get(model, &iter, 0, &label, -1);
  emit("row %s", label != NULL ? label : "?");
  g_free(label);
}

static void on_menu_item(GtkMenuItem* item, gpointer data) {
  (void)data;
  emit("menu %s", gtk_menu_item_get_label(item));
}

static void on_entry_activate(GtkEntry* entry, gpointer data) {
  (void)entry;
  emit("activated %s", (const char*)data);
}

/* Scrolls list `name` of the lists window so that row `index` is at its top. */
static void scroll_row_to_top(const char* name, int index) {
  if (strcmp(name, "tree") == 0 && g_tree != NULL) {
    GtkTreePath* path = gtk_tree_path_new_from_indices(index, -1);
    gtk_tree_view_scroll_to_cell(GTK_TREE_VIEW(g_tree), path, NULL, TRUE, 0.0f, 0.0f);
    gtk_tree_path_free(path);
  } else {
    GtkWidget* list = strcmp(name, "alpha") == 0 ? g_alpha : strcmp(name, "beta") == 0 ? g_beta : NULL;
    if (list == NULL) return;
    GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(list), index);
    if (row == NULL) return;
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(row), &a);
    GtkWidget* scroll = gtk_widget_get_ancestor(list, GTK_TYPE_SCROLLED_WINDOW);
    gtk_adjustment_set_value(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll)), a.y);
  }
  emit("top %s %d", name, index);
}

static void print_focus(void) {
  GtkWidget* focus = g_edge_window != NULL ? gtk_window_get_focus(GTK_WINDOW(g_edge_window)) : NULL;
  emit("focus %s", focus != NULL ? gtk_widget_get_name(focus) : "none");
}

static gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  (void)widget;
  (void)data;
  const char* name = gdk_keyval_name(event->keyval);
  emit("key %s", name != NULL ? name : "?");
  return FALSE;
}

static gboolean on_map(GtkWidget* widget, GdkEvent* event, gpointer data) {
  (void)widget;
  (void)event;
  (void)data;
  if (--g_unmapped > 0) return FALSE;
  if (!g_ready_printed) {
    g_ready_printed = TRUE;
    /* Every motion is reported, none merged into the next. */
    gdk_window_set_event_compression(gtk_widget_get_window(g_window), FALSE);
    gdk_window_set_event_compression(gtk_widget_get_window(g_drawing), FALSE);
    emit("ready");
  }
  return FALSE;
}

static void print_where(const char* name) {
  GtkWidget* widget = NULL;
  if (strcmp(name, "press_button") == 0) widget = g_button;
  if (strcmp(name, "entry") == 0) widget = g_entry;
  if (strcmp(name, "drawing") == 0) widget = g_drawing;
  if (strcmp(name, "scroll") == 0) widget = g_scroll;
  if (strcmp(name, "window") == 0) widget = g_window;
  if (strcmp(name, "rows") == 0) widget = g_rows_scroll;
  if (widget == NULL && g_popup_targets != NULL) widget = g_hash_table_lookup(g_popup_targets, name);
  if (widget == NULL || gtk_widget_get_window(widget) == NULL) {
    emit("where %s unknown", name);
    return;
  }
  int x = 0;
  int y = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  if (widget == g_window) {
    a.x = 0;
    a.y = 0;
  } else if (!gtk_widget_get_has_window(widget)) {
    x += a.x;
    y += a.y;
  }
  emit("where %s %d %d %d %d", name, x, y, a.width, a.height);
}

static gboolean open_titled_window(gpointer title) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), (const char*)title);
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
  gtk_widget_show_all(window);
  g_free(title);
  return G_SOURCE_REMOVE;
}

static gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer data) {
  (void)data;
  if (condition & (G_IO_HUP | G_IO_ERR)) {
    gtk_main_quit();
    return FALSE;
  }
  gchar* line = NULL;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &line, &length, NULL, NULL);
  if (status == G_IO_STATUS_EOF) {
    gtk_main_quit();
    return FALSE;
  }
  if (status != G_IO_STATUS_NORMAL || line == NULL) return TRUE;
  g_strchomp(line);
  if (strncmp(line, "copy ", 5) == 0) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), line + 5, -1);
    emit("copied %s", line + 5);
  } else if (strncmp(line, "where ", 6) == 0) {
    print_where(line + 6);
  } else if (strncmp(line, "settext ", 8) == 0) {
    gtk_entry_set_text(GTK_ENTRY(g_entry), line + 8);
  } else if (strcmp(line, "focus press_button") == 0) {
    gtk_widget_grab_focus(g_button);
  } else if (strcmp(line, "focus entry") == 0) {
    gtk_widget_grab_focus(g_entry);
  } else if (strcmp(line, "offset") == 0 && g_rows_scroll != NULL) {
    print_offset();
  } else if (strncmp(line, "scrollto ", 9) == 0 && g_rows_scroll != NULL) {
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(g_rows_scroll));
    gtk_adjustment_set_value(adjustment, strtod(line + 9, NULL));
  } else if (strncmp(line, "open ", 5) == 0) {
    char* title = NULL;
    long ms = strtol(line + 5, &title, 10);
    while (title != NULL && *title == ' ') ++title;
    if (title != NULL && *title != '\0') g_timeout_add((guint)(ms < 0 ? 0 : ms), open_titled_window, g_strdup(title));
  } else if (strncmp(line, "top ", 4) == 0) {
    char name[16] = {0};
    int index = 0;
    if (sscanf(line + 4, "%15s %d", name, &index) == 2) scroll_row_to_top(name, index);
  } else if (strcmp(line, "closemenus") == 0) {
    for (GList* menu = g_menus; menu != NULL; menu = menu->next) gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu->data));
    emit("menus closed");
  } else if (strncmp(line, "remove ", 7) == 0) {
    change_spec_button("remove", line + 7);
  } else if (strncmp(line, "replace ", 8) == 0) {
    change_spec_button("replace", line + 8);
  } else if (strncmp(line, "rename ", 7) == 0) {
    change_spec_button("rename", line + 7);
  } else if (strncmp(line, "move ", 5) == 0) {
    change_spec_button("move", line + 5);
  } else if (strncmp(line, "disable ", 8) == 0) {
    change_spec_button("disable", line + 8);
  } else if (strcmp(line, "panel") == 0) {
    show_panel();
  } else if (strcmp(line, "whofocus") == 0) {
    print_focus();
  } else if (strncmp(line, "aim ", 4) == 0 || strncmp(line, "cover ", 6) == 0 || strcmp(line, "uncover") == 0 ||
             strncmp(line, "popover ", 8) == 0 || strncmp(line, "free-popover ", 13) == 0 ||
             strncmp(line, "scrolled-popover ", 17) == 0 ||
             strncmp(line, "notify ", 7) == 0 || strcmp(line, "dialog") == 0 ||
             strncmp(line, "menu ", 5) == 0) {
    popups_command(line);
  } else if (strcmp(line, "ping") == 0) {
    emit("pong");
  } else if (strcmp(line, "quit") == 0) {
    gtk_main_quit();
  }
  g_free(line);
  return TRUE;
}

static GtkWidget* named_button(const char* label, const char* name) {
  GtkWidget* button = gtk_button_new_with_label(label);
  set_accessible_id(button, name);
  g_signal_connect(button, "clicked", G_CALLBACK(on_clicked), (gpointer)name);
  return button;
}

/* A top-level window `title` of the default size `width` x `height`, asked
 * for at (`x`, `y`). */
static GtkWidget* titled_window(const char* title, int width, int height, int x, int y) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  /* An empty title leaves the window untitled: GTK names it after the
   * program, its accessible frame has no name. */
  if (*title != '\0') gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_move(GTK_WINDOW(window), x, y);
  return window;
}

/* A list box of `count` rows in a scrolled window, named `prefix` and a
 * number of three digits: "<prefix>000", "<prefix>001", ... */
static GtkWidget* scrolled_list(const char* id, const char* prefix, int count, GtkWidget** list_out) {
  GtkWidget* scroll = gtk_scrolled_window_new(NULL, NULL);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  GtkWidget* list = gtk_list_box_new();
  set_accessible_id(list, id);
  for (int i = 0; i < count; ++i) {
    char* text = g_strdup_printf("%s%03d", prefix, i);
    gtk_list_box_insert(GTK_LIST_BOX(list), gtk_label_new(text), -1);
    g_free(text);
  }
  g_signal_connect(list, "row-activated", G_CALLBACK(on_row_activated), NULL);
  gtk_container_add(GTK_CONTAINER(scroll), list);
  *list_out = list;
  return scroll;
}

/* A list whose rows move: see --moving. */
typedef struct {
  GtkWidget* list;
  char prefix[64];
  int added;
} MovingList;

static const char* row_text(GtkListBoxRow* row) {
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(row));
  return label != NULL && GTK_IS_LABEL(label) ? gtk_label_get_text(GTK_LABEL(label)) : "?";
}

static gboolean on_moving_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  (void)data;
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
  if (!gtk_widget_get_has_window(widget)) {
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    y += a.y;
  }
  GtkListBoxRow* row = gtk_list_box_get_row_at_y(GTK_LIST_BOX(widget), (int)event->y_root - y);
  emit("pressed %s %u", row != NULL ? row_text(row) : "none", event->button);
  return FALSE;
}

static gboolean moving_tick(gpointer data) {
  MovingList* m = data;
  GtkListBoxRow* top = gtk_list_box_get_row_at_index(GTK_LIST_BOX(m->list), 0);
  char* fresh = g_strdup_printf("%s New ", m->prefix);
  if (top != NULL && g_str_has_prefix(row_text(top), fresh)) {
    gtk_widget_destroy(GTK_WIDGET(top));
  } else {
    char* text = g_strdup_printf("%s%d", fresh, ++m->added);
    GtkWidget* label = gtk_label_new(text);
    gtk_widget_show(label);
    gtk_list_box_insert(GTK_LIST_BOX(m->list), label, 0);
    gtk_widget_show(gtk_widget_get_parent(label));
    g_free(text);
  }
  g_free(fresh);
  return G_SOURCE_CONTINUE;
}

static void open_moving_window(const char* spec, int n) {
  const char* equals = strchr(spec, '=');
  MovingList* m = g_new0(MovingList, 1);
  g_strlcpy(m->prefix, spec, equals != NULL ? MIN((size_t)(equals - spec) + 1, sizeof m->prefix) : sizeof m->prefix);
  const int ms = equals != NULL ? atoi(equals + 1) : 1000;
  char* title = g_strdup_printf("%s Jobs", m->prefix);
  GtkWidget* window = titled_window(title, 400, 560, 60 + 440 * n, 120);
  g_free(title);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), NULL);
  GtkWidget* scroll = gtk_scrolled_window_new(NULL, NULL);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  m->list = gtk_list_box_new();
  for (int i = 1; i <= 12; ++i) {
    char* text = g_strdup_printf("%s Job %d", m->prefix, i);
    gtk_list_box_insert(GTK_LIST_BOX(m->list), gtk_label_new(text), -1);
    g_free(text);
  }
  g_signal_connect(m->list, "row-activated", G_CALLBACK(on_row_activated), NULL);
  g_signal_connect(m->list, "button-press-event", G_CALLBACK(on_moving_press), NULL);
  gtk_container_add(GTK_CONTAINER(scroll), m->list);
  gtk_container_add(GTK_CONTAINER(window), scroll);
  gtk_widget_show_all(window);
  g_timeout_add((guint)(ms > 0 ? ms : 1000), moving_tick, m);
}

static GtkWidget* g_panel;

static void on_completed(GtkEntryCompletion* completion, GtkTreeModel* model, GtkTreeIter* iter, gpointer data) {
  (void)completion;
  (void)data;
  gchar* text = NULL;
  gtk_tree_model_get(model, iter, 0, &text, -1);
  emit("completed %s", text != NULL ? text : "?");
  g_free(text);
}

static void on_field_changed(GtkEditable* editable, gpointer data) {
  (void)data;
  emit("field %s", gtk_entry_get_text(GTK_ENTRY(editable)));
}

static GtkWidget* open_extras_window(void) {
  GtkWidget* window = titled_window("Juvo Extras", 360, 300, 1000, 150);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), NULL);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  GtkWidget* field = gtk_entry_new();
  AtkObject* accessible = gtk_widget_get_accessible(field);
  if (accessible != NULL) atk_object_set_name(accessible, "Complete Field");
  GtkListStore* store = gtk_list_store_new(1, G_TYPE_STRING);
  const char* items[] = {"Complete Alpha", "Complete Beta", "Complete Gamma"};
  for (size_t i = 0; i < G_N_ELEMENTS(items); ++i) {
    GtkTreeIter iter;
    gtk_list_store_append(store, &iter);
    gtk_list_store_set(store, &iter, 0, items[i], -1);
  }
  GtkEntryCompletion* completion = gtk_entry_completion_new();
  gtk_entry_completion_set_model(completion, GTK_TREE_MODEL(store));
  gtk_entry_completion_set_text_column(completion, 0);
  gtk_entry_completion_set_minimum_key_length(completion, 1);
  g_signal_connect(completion, "match-selected", G_CALLBACK(on_completed), NULL);
  gtk_entry_set_completion(GTK_ENTRY(field), completion);
  g_signal_connect(field, "changed", G_CALLBACK(on_field_changed), NULL);
  gtk_box_pack_start(GTK_BOX(box), field, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(window);
  return window;
}

static void show_panel(void) {
  if (g_panel == NULL) {
    g_panel = gtk_window_new(GTK_WINDOW_POPUP);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    const char* labels[] = {"Panel One", "Panel Two"};
    for (size_t i = 0; i < G_N_ELEMENTS(labels); ++i) {
      GtkWidget* button = gtk_button_new_with_label(labels[i]);
      g_signal_connect(button, "clicked", G_CALLBACK(on_clicked), (gpointer)labels[i]);
      gtk_box_pack_start(GTK_BOX(row), button, FALSE, FALSE, 0);
    }
    gtk_container_add(GTK_CONTAINER(g_panel), row);
    gtk_window_move(GTK_WINDOW(g_panel), 1000, 600);
    gtk_window_resize(GTK_WINDOW(g_panel), 300, 60);
  }
  gtk_widget_show_all(g_panel);
  gdk_display_sync(gdk_display_get_default());
  emit("panel shown");
}

static void open_lists_window(void) {
  GtkWidget* window = titled_window("Juvo Lists", 900, 560, 150, 100);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), NULL);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* file = gtk_menu_item_new_with_label("Fichier");
  GtkWidget* menu = gtk_menu_new();
  const char* entries[] = {"Ouvrir Item", "Fermer Item"};
  for (size_t i = 0; i < G_N_ELEMENTS(entries); ++i) {
    GtkWidget* item = gtk_menu_item_new_with_label(entries[i]);
    g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), NULL);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(file), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), file);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);

  GtkWidget* lists = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_box_pack_start(GTK_BOX(lists), scrolled_list("alpha", "Alpha Row ", 150, &g_alpha), TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(lists), scrolled_list("beta", "Beta Row ", 30, &g_beta), TRUE, TRUE, 0);

  GtkListStore* store = gtk_list_store_new(1, G_TYPE_STRING);
  for (int i = 0; i < 30; ++i) {
    char* text = g_strdup_printf("Tree Row %03d", i);
    gtk_list_store_insert_with_values(store, NULL, -1, 0, text, -1);
    g_free(text);
  }
  g_tree = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
  g_object_unref(store);
  set_accessible_id(g_tree, "tree");
  gtk_tree_view_insert_column_with_attributes(GTK_TREE_VIEW(g_tree), -1, "Tree", gtk_cell_renderer_text_new(),
                                              "text", 0, NULL);
  g_signal_connect(g_tree, "row-activated", G_CALLBACK(on_tree_row_activated), NULL);
  GtkWidget* tree_scroll = gtk_scrolled_window_new(NULL, NULL);
  gtk_container_add(GTK_CONTAINER(tree_scroll), g_tree);
  gtk_box_pack_start(GTK_BOX(lists), tree_scroll, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), lists, TRUE, TRUE, 0);
  gtk_widget_show_all(window);
}

/* The spec windows' buttons and the grids they are in, by label. */
static GHashTable* g_spec_buttons;

static void on_spec_clicked(GtkButton* button, gpointer data) {
  (void)data;
  emit("clicked %s", gtk_button_get_label(button));
}

static gboolean on_spec_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  (void)data;
  if (event->type == GDK_BUTTON_PRESS) emit("pressed %s %u", gtk_button_get_label(GTK_BUTTON(widget)), event->button);
  return FALSE;
}

static GtkWidget* open_spec_window(const char* spec, int n);

/* A button written ">LABEL": its first click opens the window "Juvo Dialog"
 * of the button "Dialog Danger" over it ("opened Juvo Dialog"). */
static void on_opener_clicked(GtkButton* button, gpointer data) {
  (void)data;
  if (g_object_get_data(G_OBJECT(button), "opened") != NULL) return;
  g_object_set_data(G_OBJECT(button), "opened", GINT_TO_POINTER(1));
  int x = 0;
  int y = 0;
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(button), &a);
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(button)), &x, &y);
  gchar* spec = g_strdup_printf("Juvo Dialog@%d,%d=Dialog Danger", x + a.x + a.width / 2 - 60,
                                y + a.y + a.height / 2 - 40);
  GtkWidget* dialog = open_spec_window(spec, 0);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  g_free(spec);
  emit("opened Juvo Dialog");
}

static gboolean on_spec_enter(GtkWidget* widget, GdkEventCrossing* event, gpointer data) {
  (void)event;
  (void)data;
  if (g_object_get_data(G_OBJECT(widget), "shied") != NULL) return FALSE;
  g_object_set_data(G_OBJECT(widget), "shied", GINT_TO_POINTER(1));
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(widget));
  int x = 0;
  int y = 0;
  gtk_window_get_position(window, &x, &y);
  gtk_window_move(window, x, y + 300);
  emit("shied %s", gtk_button_get_label(GTK_BUTTON(widget)));
  return FALSE;
}

static GtkWidget* spec_button(const char* label) {
  GtkWidget* button = gtk_button_new_with_label(label);
  g_signal_connect(button, "clicked", G_CALLBACK(on_spec_clicked), NULL);
  g_signal_connect(button, "button-press-event", G_CALLBACK(on_spec_press), NULL);
  if (g_spec_buttons == NULL) g_spec_buttons = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
  g_hash_table_insert(g_spec_buttons, g_strdup(label), button);
  return button;
}

/* Carries out a command that changes the spec button named in `args`. */
static void change_spec_button(const char* verb, const char* args) {
  gchar** parts = g_strsplit(args, "=", 2);
  GtkWidget* button = g_spec_buttons != NULL ? g_hash_table_lookup(g_spec_buttons, parts[0]) : NULL;
  if (button == NULL) {
    emit("unknown %s", parts[0]);
    g_strfreev(parts);
    return;
  }
  GtkWidget* grid = gtk_widget_get_parent(button);
  int left = 0;
  int top = 0;
  gtk_container_child_get(GTK_CONTAINER(grid), button, "left-attach", &left, "top-attach", &top, NULL);
  if (strcmp(verb, "remove") == 0 || strcmp(verb, "replace") == 0) {
    g_hash_table_remove(g_spec_buttons, parts[0]);
    gtk_widget_destroy(button);
    if (strcmp(verb, "replace") == 0 && parts[1] != NULL) {
      GtkWidget* other = spec_button(parts[1]);
      gtk_grid_attach(GTK_GRID(grid), other, left, top, 1, 1);
      gtk_widget_show(other);
    }
  } else if (strcmp(verb, "rename") == 0 && parts[1] != NULL) {
    g_hash_table_steal(g_spec_buttons, parts[0]);
    gtk_button_set_label(GTK_BUTTON(button), parts[1]);
    g_hash_table_insert(g_spec_buttons, g_strdup(parts[1]), button);
  } else if (strcmp(verb, "move") == 0) {
    g_object_ref(button);
    gtk_container_remove(GTK_CONTAINER(grid), button);
    /* Beside the others, each moved one in a cell of its own. */
    static int moved = 0;
    gtk_grid_attach(GTK_GRID(grid), button, 4 + moved % 4, moved / 4, 1, 1);
    ++moved;
    g_object_unref(button);
  } else if (strcmp(verb, "disable") == 0) {
    gtk_widget_set_sensitive(button, FALSE);
  }
  emit("changed %s", parts[0]);
  g_strfreev(parts);
}

/* A window of push buttons from a spec "TITLE=LABEL;!DISABLED;~HIDDEN", the
 * n-th of its kind: placed so that they overlap little. */
static GtkWidget* open_spec_window(const char* spec, int n) {
  gchar** parts = g_strsplit(spec, "=", 2);
  /* "TITLE@X,Y" places the window at X, Y. */
  int x = 240 + 460 * (n % 3);
  int y = 160 + 80 * (n / 3);
  char* at = strchr(parts[0], '@');
  const gboolean maximised = at != NULL && strcmp(at + 1, "max") == 0;
  if (at != NULL) {
    *at = '\0';
    if (!maximised) sscanf(at + 1, "%d,%d", &x, &y);
  }
  GtkWidget* window = titled_window(parts[0], 420, 300, x, y);
  if (maximised) gtk_window_maximize(GTK_WINDOW(window));
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), NULL);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_container_add(GTK_CONTAINER(window), box);
  /* Four buttons a row, so that a long list fits on the screen. */
  GtkWidget* grid = gtk_grid_new();
  gtk_box_pack_start(GTK_BOX(box), grid, TRUE, TRUE, 0);
  gchar** labels = g_strsplit(parts[1] != NULL ? parts[1] : "", ";", -1);
  GList* hidden = NULL;
  int placed = 0;
  for (gchar** label = labels; *label != NULL; ++label) {
    const char* text = *label;
    const gboolean disabled = text[0] == '!';
    const gboolean hide = text[0] == '~';
    const gboolean shy = text[0] == '^';
    const gboolean opener = text[0] == '>';
    if (disabled || hide || shy || opener) ++text;
    if (*text == '\0') continue;
    GtkWidget* button = spec_button(text);
    if (shy) g_signal_connect(button, "enter-notify-event", G_CALLBACK(on_spec_enter), NULL);
    if (opener) g_signal_connect(button, "clicked", G_CALLBACK(on_opener_clicked), NULL);
    gtk_widget_set_sensitive(button, !disabled);
    gtk_grid_attach(GTK_GRID(grid), button, placed % 4, placed / 4, 1, 1);
    ++placed;
    if (hide) hidden = g_list_prepend(hidden, button);
  }
  gtk_widget_show_all(window);
  for (GList* h = hidden; h != NULL; h = h->next) gtk_widget_hide(GTK_WIDGET(h->data));
  g_list_free(hidden);
  g_strfreev(labels);
  g_strfreev(parts);
  return window;
}

/* Gives `window` (a spec window) a menu bar with the menu of a spec
 * "MENU=ITEM;ITEM". */
static void add_spec_menu(GtkWidget* window, const char* spec) {
  gchar** parts = g_strsplit(spec, "=", 2);
  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* top = gtk_menu_item_new_with_label(parts[0]);
  GtkWidget* menu = gtk_menu_new();
  gchar** items = g_strsplit(parts[1] != NULL ? parts[1] : "", ";", -1);
  for (gchar** item = items; *item != NULL; ++item) {
    if (**item == '\0') continue;
    GtkWidget* entry = gtk_menu_item_new_with_label(*item);
    g_signal_connect(entry, "activate", G_CALLBACK(on_menu_item), NULL);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  g_menus = g_list_prepend(g_menus, menu);
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box), bar, 0);
  gtk_widget_show_all(bar);
  g_strfreev(items);
  g_strfreev(parts);
}

static gboolean on_dodge_press(GtkWidget* widget, GdkEventButton* event, gpointer window) {
  (void)widget;
  if (event->type == GDK_BUTTON_PRESS) {
    emit("dodge press");
    gtk_window_move(GTK_WINDOW(window), 1500, 800);
  }
  return TRUE;
}

/* A window that moves away when pressed. */
static GtkWidget* open_dodge_window(const char* place) {
  int x = 0;
  int y = 0;
  sscanf(place, "%d,%d", &x, &y);
  GtkWidget* window = titled_window("Juvo Dodge", 200, 100, x, y);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), NULL);
  GtkWidget* area = gtk_event_box_new();
  gtk_widget_set_size_request(area, 200, 100);
  g_signal_connect(area, "button-press-event", G_CALLBACK(on_dodge_press), window);
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_widget_show_all(window);
  return window;
}

/* The window manager keeps a new window on the screen: the edge window is
 * moved past the edge once it is mapped. */
static gboolean on_edge_map(GtkWidget* widget, GdkEvent* event, gpointer data) {
  (void)event;
  (void)data;
  gtk_window_move(GTK_WINDOW(widget), 1740, 300);
  return FALSE;
}

static void open_edge_window(void) {
  g_edge_window = titled_window("Juvo Edge", 320, 120, 1740, 300);
  g_signal_connect(g_edge_window, "map-event", G_CALLBACK(on_edge_map), NULL);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_container_add(GTK_CONTAINER(g_edge_window), box);
  GtkWidget* entry = gtk_entry_new();
  set_accessible_id(entry, "Edge Entry");
  gtk_widget_set_size_request(entry, 140, -1);
  g_signal_connect(entry, "activate", G_CALLBACK(on_entry_activate), "Edge Entry");
  g_signal_connect(entry, "focus-in-event", G_CALLBACK(on_focus_in), "Edge Entry");
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  GtkWidget* button = named_button("Edge Right", "Edge Right");
  g_signal_connect(button, "focus-in-event", G_CALLBACK(on_focus_in), "Edge Right");
  gtk_box_pack_start(GTK_BOX(box), button, TRUE, TRUE, 0);
  gtk_widget_show_all(g_edge_window);
  gtk_window_set_focus(GTK_WINDOW(g_edge_window), entry);
}

/* ---- The popups window (--popups) and the covering popup (--cover) ---- */

static GtkWidget* g_popup_combo;
static GtkWidget* g_popup_overlay; /* holds the popups window's widgets and its notifications */
static GtkWidget* g_context_menu;
static GtkWidget* g_aimed;       /* the widget the context menu's corner goes to */
static GtkWidget* g_cover;       /* the --cover window */
static guint g_shown_watch;      /* polls for the popup opened last to be on the screen */

static gboolean on_target_press(GtkWidget* widget, GdkEventButton* event, gpointer name) {
  if (event->type == GDK_BUTTON_PRESS) emit("pressed %s %u", (const char*)name, event->button);
  /* The field opens no menu of its own on a right press. */
  return event->button == 3 && GTK_IS_ENTRY(widget);
}

/* A press on the list names the row under it. */
static gboolean on_list_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  (void)data;
  GtkListBoxRow* row = gtk_list_box_get_row_at_y(GTK_LIST_BOX(widget), (int)event->y);
  GtkWidget* label = row != NULL ? gtk_bin_get_child(GTK_BIN(row)) : NULL;
  if (event->type == GDK_BUTTON_PRESS && label != NULL)
    emit("pressed %s %u", gtk_label_get_text(GTK_LABEL(label)), event->button);
  return FALSE;
}

static void on_combo_changed(GtkComboBox* combo, gpointer data) {
  (void)data;
  gchar* text = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo));
  if (text != NULL) emit("combo %s", text);
  g_free(text);
}

/* Prints "shown <kind>" once a popup window of this program is mapped. */
static gboolean watch_shown(gpointer kind) {
  GList* windows = gtk_window_list_toplevels();
  gboolean shown = FALSE;
  for (GList* w = windows; w != NULL; w = w->next) {
    GtkWidget* window = GTK_WIDGET(w->data);
    if (window != g_cover && gtk_window_get_window_type(GTK_WINDOW(window)) == GTK_WINDOW_POPUP &&
        gtk_widget_get_mapped(window))
      shown = TRUE;
  }
  g_list_free(windows);
  if (!shown) return G_SOURCE_CONTINUE;
  gdk_display_sync(gdk_display_get_default());
  emit("shown %s", (const char*)kind);
  g_shown_watch = 0;
  return G_SOURCE_REMOVE;
}

static void watch_for_popup(const char* kind) {
  if (g_shown_watch != 0) g_source_remove(g_shown_watch);
  g_shown_watch = g_timeout_add(20, watch_shown, (gpointer)kind);
}

static gboolean on_opener_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  (void)widget;
  (void)data;
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  emit("pressed Menu Opener %u", event->button);
  if (event->button == 3 && g_aimed != NULL) {
    gtk_menu_popup_at_widget(GTK_MENU(g_context_menu), g_aimed, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                             (GdkEvent*)event);
    watch_for_popup("menu");
    return TRUE;
  }
  if (event->button == 2) {
    gtk_combo_box_popup_for_device(GTK_COMBO_BOX(g_popup_combo), gdk_event_get_device((GdkEvent*)event));
    watch_for_popup("combo");
    return TRUE;
  }
  return FALSE;
}

static void popup_target(GtkWidget* widget, const char* name) {
  gtk_widget_set_size_request(widget, 200, 30);
  gtk_widget_set_halign(widget, GTK_ALIGN_START);
  gtk_widget_add_events(widget, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(widget, "button-press-event", G_CALLBACK(on_target_press), (gpointer)name);
  g_hash_table_insert(g_popup_targets, (gpointer)name, widget);
}

static GtkWidget* open_popups_window(void) {
  g_popup_targets = g_hash_table_new(g_str_hash, g_str_equal);
  GtkWidget* window = titled_window("Juvo Popups", 360, 420, 300, 150);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), NULL);
  g_popup_overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window), g_popup_overlay);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_add(GTK_CONTAINER(g_popup_overlay), box);

  g_popup_combo = gtk_combo_box_text_new();
  set_accessible_id(g_popup_combo, "Popup Combo");
  for (int i = 0; i < 20; ++i) {
    char* text = g_strdup_printf("Combo Danger %02d", i);
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(g_popup_combo), text);
    g_free(text);
  }
  gtk_widget_set_size_request(g_popup_combo, 300, -1);
  gtk_widget_set_halign(g_popup_combo, GTK_ALIGN_START);
  g_signal_connect(g_popup_combo, "changed", G_CALLBACK(on_combo_changed), NULL);
  gtk_box_pack_start(GTK_BOX(box), g_popup_combo, FALSE, FALSE, 0);

  GtkWidget* button = gtk_button_new_with_label("Target Button");
  g_signal_connect(button, "clicked", G_CALLBACK(on_clicked), "Target Button");
  popup_target(button, "Target Button");
  gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);

  GtkWidget* field = gtk_entry_new();
  set_accessible_id(field, "Target Field");
  g_signal_connect(field, "focus-in-event", G_CALLBACK(on_focus_in), "Target Field");
  popup_target(field, "Target Field");
  gtk_box_pack_start(GTK_BOX(box), field, FALSE, FALSE, 0);

  GtkWidget* list = gtk_list_box_new();
  const char* rows[] = {"Target Row", "Other Row"};
  for (size_t i = 0; i < G_N_ELEMENTS(rows); ++i) {
    gtk_list_box_insert(GTK_LIST_BOX(list), gtk_label_new(rows[i]), -1);
    GtkWidget* row = GTK_WIDGET(gtk_list_box_get_row_at_index(GTK_LIST_BOX(list), (int)i));
    gtk_widget_set_size_request(row, 200, 30);
    g_hash_table_insert(g_popup_targets, (gpointer)rows[i], row);
  }
  gtk_widget_set_size_request(list, 200, -1);
  gtk_widget_set_halign(list, GTK_ALIGN_START);
  gtk_widget_add_events(list, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(list, "button-press-event", G_CALLBACK(on_list_press), NULL);
  g_signal_connect(list, "row-activated", G_CALLBACK(on_row_activated), NULL);
  gtk_box_pack_start(GTK_BOX(box), list, FALSE, FALSE, 0);

  GtkWidget* opener = gtk_button_new_with_label("Menu Opener");
  gtk_widget_set_halign(opener, GTK_ALIGN_START);
  g_signal_connect(opener, "button-press-event", G_CALLBACK(on_opener_press), NULL);
  gtk_box_pack_end(GTK_BOX(box), opener, FALSE, FALSE, 0);

  g_context_menu = gtk_menu_new();
  for (int i = 0; i < 8; ++i) {
    char* text = g_strdup_printf("Menu Danger %d", i);
    GtkWidget* item = gtk_menu_item_new_with_label(text);
    g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), NULL);
    gtk_menu_shell_append(GTK_MENU_SHELL(g_context_menu), item);
    g_free(text);
  }
  gtk_widget_set_size_request(g_context_menu, 240, -1);
  gtk_widget_show_all(g_context_menu);
  gtk_menu_attach_to_widget(GTK_MENU(g_context_menu), opener, NULL);
  gtk_widget_show_all(window);
  return window;
}

static void on_cover_clicked(GtkButton* button, gpointer data) {
  (void)button;
  (void)data;
  emit("clicked Cover Danger");
}

static void on_popover_clicked(GtkButton* button, gpointer data) {
  (void)button;
  (void)data;
  emit("clicked Popover Danger");
}

/* A notification of the kind an application shows in a later layer of an
 * overlay over its content: a framed row of a text and a button, its middle
 * on the middle of `target`. */
static GtkWidget* notify_over(GtkWidget* target) {
  GtkWidget* frame = gtk_frame_new(NULL);
  gtk_style_context_add_class(gtk_widget_get_style_context(frame), "app-notification");
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(row), 6);
  gtk_box_pack_start(GTK_BOX(row), gtk_label_new("File deleted"), FALSE, FALSE, 0);
  GtkWidget* undo = gtk_button_new_with_label("Undo");
  gtk_widget_add_events(undo, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(undo, "clicked", G_CALLBACK(on_clicked), "Undo");
  g_signal_connect(undo, "button-press-event", G_CALLBACK(on_target_press), "Undo");
  gtk_box_pack_start(GTK_BOX(row), undo, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(frame), row);
  gtk_widget_set_size_request(frame, 240, 44);
  gtk_widget_set_halign(frame, GTK_ALIGN_START);
  gtk_widget_set_valign(frame, GTK_ALIGN_START);
  GtkAllocation a;
  gtk_widget_get_allocation(target, &a);
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(target, g_popup_overlay, a.width / 2, a.height / 2, &x, &y);
  gtk_widget_set_margin_start(frame, MAX(0, x - 60));
  gtk_widget_set_margin_top(frame, MAX(0, y - 22));
  gtk_overlay_add_overlay(GTK_OVERLAY(g_popup_overlay), frame);
  gtk_widget_show_all(frame);
  return frame;
}

/* Prints "notified" once the notification is mapped and placed. */
static gboolean watch_notified(gpointer frame) {
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(frame), &a);
  if (!gtk_widget_get_mapped(GTK_WIDGET(frame)) || a.width < 200) return G_SOURCE_CONTINUE;
  gdk_display_sync(gdk_display_get_default());
  emit("notified");
  return G_SOURCE_REMOVE;
}

static void on_draft_response(GtkDialog* dialog, gint id, gpointer data) {
  (void)data;
  emit("dialog response %d", id);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

/* Opens the popover holding the button "Popover Danger" (`width` wide)
 * attached to `relative_to`, pointing at `edge` of it from `position`, and
 * prints "popover shown". */
static void open_danger_popover(GtkWidget* relative_to, gboolean modal, const GdkRectangle* edge,
                                GtkPositionType position, int width) {
  GtkWidget* popover = gtk_popover_new(relative_to);
  gtk_popover_set_modal(GTK_POPOVER(popover), modal);
  gtk_popover_set_pointing_to(GTK_POPOVER(popover), edge);
  gtk_popover_set_position(GTK_POPOVER(popover), position);
  GtkWidget* button = gtk_button_new_with_label("Popover Danger");
  gtk_widget_set_size_request(button, width, 90);
  gtk_widget_add_events(button, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(button, "clicked", G_CALLBACK(on_popover_clicked), NULL);
  g_signal_connect(button, "button-press-event", G_CALLBACK(on_target_press), "Popover Danger");
  gtk_container_add(GTK_CONTAINER(popover), button);
  gtk_widget_show_all(button);
  gtk_popover_popup(GTK_POPOVER(popover));
  gdk_display_sync(gdk_display_get_default());
  emit("popover shown");
}

/* Opens, once the anchor `data` is placed, its popover (not modal). */
static gboolean open_anchored_popover(gpointer data) {
  GtkWidget* anchor = GTK_WIDGET(data);
  GtkAllocation a;
  gtk_widget_get_allocation(anchor, &a);
  if (!gtk_widget_get_mapped(anchor) || a.width < 100) return G_SOURCE_CONTINUE;
  /* Pointing at the left edge of the anchor's shown part: the popover lies
   * to its left, outside the scrolled window, over the target. */
  const GdkRectangle edge = {0, 14, 1, 1};
  open_danger_popover(anchor, FALSE, &edge, GTK_POS_LEFT, 250);
  return G_SOURCE_REMOVE;
}

/* A small scrolled window at the window's right edge, level with `target`,
 * as a later layer of the overlay (beside the targets, over none of them),
 * its content the button "Scroll Anchor" larger than the view; a popover
 * not modal, attached to that button, reaches out of the scrolled window
 * to its left over `target`. */
static void scrolled_popover_over(GtkWidget* target) {
  GtkAllocation a;
  gtk_widget_get_allocation(target, &a);
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(target, g_popup_overlay, 0, a.height / 2, &x, &y);
  GtkWidget* scroll = gtk_scrolled_window_new(NULL, NULL);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_EXTERNAL, GTK_POLICY_EXTERNAL);
  gtk_widget_set_size_request(scroll, 50, 30);
  gtk_widget_set_halign(scroll, GTK_ALIGN_END);
  gtk_widget_set_valign(scroll, GTK_ALIGN_START);
  gtk_widget_set_margin_top(scroll, MAX(0, y - 15));
  GtkWidget* anchor = gtk_button_new_with_label("Scroll Anchor");
  gtk_widget_set_size_request(anchor, 160, 60);
  gtk_container_add(GTK_CONTAINER(scroll), anchor);
  gtk_overlay_add_overlay(GTK_OVERLAY(g_popup_overlay), scroll);
  gtk_widget_show_all(scroll);
  g_timeout_add(20, open_anchored_popover, anchor);
}

static void popups_command(const char* line) {
  if (strncmp(line, "notify ", 7) == 0) {
    GtkWidget* target = g_popup_targets != NULL ? g_hash_table_lookup(g_popup_targets, line + 7) : NULL;
    if (target == NULL) {
      emit("unknown %s", line + 7);
      return;
    }
    g_timeout_add(20, watch_notified, notify_over(target));
  } else if (strncmp(line, "popover ", 8) == 0 || strncmp(line, "free-popover ", 13) == 0) {
    const gboolean modal = line[0] == 'p';
    const char* name = strchr(line, ' ') + 1;
    GtkWidget* target = g_popup_targets != NULL ? g_hash_table_lookup(g_popup_targets, name) : NULL;
    if (target == NULL) {
      emit("unknown %s", name);
      return;
    }
    GtkAllocation a;
    gtk_widget_get_allocation(target, &a);
    /* Pointing at the target's top edge, below it: over the target. */
    const GdkRectangle edge = {0, 0, a.width, 1};
    open_danger_popover(target, modal, &edge, GTK_POS_BOTTOM, 260);
  } else if (strncmp(line, "scrolled-popover ", 17) == 0) {
    GtkWidget* target = g_popup_targets != NULL ? g_hash_table_lookup(g_popup_targets, line + 17) : NULL;
    if (target == NULL) {
      emit("unknown %s", line + 17);
      return;
    }
    scrolled_popover_over(target);
  } else if (strcmp(line, "dialog") == 0) {
    GtkWidget* owner = gtk_widget_get_toplevel(GTK_WIDGET(g_popup_combo));
    GtkWidget* dialog = gtk_dialog_new_with_buttons("Juvo Draft", GTK_WINDOW(owner), GTK_DIALOG_MODAL, "OK",
                                                    GTK_RESPONSE_OK, NULL);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), "draft text");
    gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), entry);
    g_signal_connect(dialog, "response", G_CALLBACK(on_draft_response), NULL);
    gtk_window_move(GTK_WINDOW(dialog), 1100, 150);
    gtk_widget_show_all(dialog);
    gdk_display_sync(gdk_display_get_default());
    emit("dialog shown");
  } else if (strncmp(line, "aim ", 4) == 0) {
    g_aimed = g_popup_targets != NULL ? g_hash_table_lookup(g_popup_targets, line + 4) : NULL;
    emit(g_aimed != NULL ? "aimed %s" : "unknown %s", line + 4);
  } else if (strncmp(line, "cover ", 6) == 0) {
    int x = 0, y = 0, w = 0, h = 0;
    if (sscanf(line + 6, "%d %d %d %d", &x, &y, &w, &h) != 4) return;
    if (g_cover == NULL) {
      g_cover = gtk_window_new(GTK_WINDOW_POPUP);
      gtk_window_set_type_hint(GTK_WINDOW(g_cover), GDK_WINDOW_TYPE_HINT_TOOLTIP);
      GtkWidget* button = gtk_button_new_with_label("Cover Danger");
      g_signal_connect(button, "clicked", G_CALLBACK(on_cover_clicked), NULL);
      g_signal_connect(button, "button-press-event", G_CALLBACK(on_target_press), "Cover Danger");
      gtk_container_add(GTK_CONTAINER(g_cover), button);
    }
    gtk_window_move(GTK_WINDOW(g_cover), x, y);
    gtk_window_resize(GTK_WINDOW(g_cover), w, h);
    gtk_widget_set_size_request(gtk_bin_get_child(GTK_BIN(g_cover)), w, h);
    gtk_widget_show_all(g_cover);
    gdk_display_sync(gdk_display_get_default());
    emit("covered");
  } else if (strncmp(line, "menu ", 5) == 0) {
    /* A menu of this program popped up at X, Y with no press behind it:
     * it takes the pointer and keyboard grab every open menu holds. */
    int x = 0, y = 0;
    if (sscanf(line + 5, "%d %d", &x, &y) != 2) return;
    GtkWidget* menu = gtk_menu_new();
    for (int i = 0; i < 4; ++i) {
      char* text = g_strdup_printf("Held Menu %d", i);
      GtkWidget* item = gtk_menu_item_new_with_label(text);
      g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), NULL);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      g_free(text);
    }
    gtk_widget_show_all(menu);
    GdkRectangle at = {x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu), gdk_get_default_root_window(), &at, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, NULL);
    watch_for_popup("menu");
  } else if (strcmp(line, "uncover") == 0) {
    if (g_cover != NULL) gtk_widget_hide(g_cover);
    gdk_display_sync(gdk_display_get_default());
    emit("uncovered");
  }
}

int main(int argc, char** argv) {
  gboolean second = FALSE;
  gboolean read_input = TRUE;
  int extra = 0;
  int rows = 0;
  int rows_from = 0;
  const char* row_prefix = "Row ";
  gboolean lists = FALSE;
  gboolean edge = FALSE;
  gboolean popups = FALSE;
  gboolean cover = FALSE;
  /* The --window and --menu options in order, each with its value. */
  GPtrArray* specs = g_ptr_array_new();
  GPtrArray* moving = g_ptr_array_new();
  gboolean extras = FALSE;
  const char* dodge = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--dodge") == 0 && i + 1 < argc) {
      dodge = argv[++i];
      continue;
    }
    if (strcmp(argv[i], "--moving") == 0 && i + 1 < argc) {
      g_ptr_array_add(moving, argv[++i]);
      continue;
    }
    if ((strcmp(argv[i], "--window") == 0 || strcmp(argv[i], "--menu") == 0) && i + 1 < argc) {
      g_ptr_array_add(specs, argv[i]);
      g_ptr_array_add(specs, argv[++i]);
      continue;
    }
    if (strcmp(argv[i], "--lists") == 0) lists = TRUE;
    if (strcmp(argv[i], "--popups") == 0) popups = TRUE;
    if (strcmp(argv[i], "--cover") == 0) cover = TRUE;
    if (strcmp(argv[i], "--edge") == 0) edge = TRUE;
    if (strcmp(argv[i], "--extras") == 0) extras = TRUE;
    if (strcmp(argv[i], "--rows-from") == 0 && i + 1 < argc) rows_from = atoi(argv[++i]);
    if (strcmp(argv[i], "--row-prefix") == 0 && i + 1 < argc) row_prefix = argv[++i];
    if (strcmp(argv[i], "--second") == 0) second = TRUE;
    if (strcmp(argv[i], "--no-input") == 0) read_input = FALSE;
    if (strcmp(argv[i], "--widgets") == 0 && i + 1 < argc) extra = atoi(argv[++i]);
    if (strcmp(argv[i], "--rows") == 0 && i + 1 < argc) rows = atoi(argv[++i]);
  }
  g_set_prgname("juvo-fixture");
  gtk_init(NULL, NULL);
  gdk_set_program_class("JuvoFixture");

  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(g_window), "Juvo Fixture");
  gtk_window_set_default_size(GTK_WINDOW(g_window), 640, 560);
  /* The covering process keeps its main window out of the way. */
  gtk_window_move(GTK_WINDOW(g_window), cover ? 1260 : 100, cover ? 500 : 80);
  g_signal_connect(g_window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_signal_connect(g_window, "key-press-event", G_CALLBACK(on_key), NULL);
  g_signal_connect(g_window, "map-event", G_CALLBACK(on_map), NULL);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_container_add(GTK_CONTAINER(g_window), box);

  g_button = named_button("Press", "press_button");
  gtk_box_pack_start(GTK_BOX(box), g_button, FALSE, FALSE, 0);

  g_entry = gtk_entry_new();
  set_accessible_id(g_entry, "entry");
  g_signal_connect(g_entry, "changed", G_CALLBACK(on_entry_changed), NULL);
  g_signal_connect(g_entry, "focus-in-event", G_CALLBACK(on_focus_in), "entry");
  g_signal_connect(g_button, "focus-in-event", G_CALLBACK(on_focus_in), "press_button");
  gtk_box_pack_start(GTK_BOX(box), g_entry, FALSE, FALSE, 0);

  GtkWidget* label = gtk_label_new("Fixture label");
  set_accessible_id(label, "label");
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);

  GtkWidget* check = gtk_check_button_new_with_label("Check me");
  set_accessible_id(check, "check");
  gtk_box_pack_start(GTK_BOX(box), check, FALSE, FALSE, 0);

  GtkWidget* list = gtk_list_box_new();
  set_accessible_id(list, "list");
  const char* items[] = {"Alpha", "Beta", "Gamma"};
  for (size_t i = 0; i < G_N_ELEMENTS(items); ++i) gtk_list_box_insert(GTK_LIST_BOX(list), gtk_label_new(items[i]), -1);
  gtk_box_pack_start(GTK_BOX(box), list, FALSE, FALSE, 0);

  g_scroll = gtk_scrolled_window_new(NULL, NULL);
  set_accessible_id(g_scroll, "scroll");
  gtk_widget_set_size_request(g_scroll, -1, 100);
  GtkWidget* tall = gtk_label_new("Scroll\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\nEnd");
  gtk_container_add(GTK_CONTAINER(g_scroll), tall);
  gtk_widget_add_events(g_scroll, GDK_SCROLL_MASK);
  g_signal_connect(g_scroll, "scroll-event", G_CALLBACK(on_scroll), NULL);
  gtk_box_pack_start(GTK_BOX(box), g_scroll, FALSE, FALSE, 0);

  g_drawing = gtk_drawing_area_new();
  set_accessible_id(g_drawing, "drawing");
  gtk_widget_set_size_request(g_drawing, -1, 120);
  gtk_widget_add_events(g_drawing, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
  g_signal_connect(g_drawing, "button-press-event", G_CALLBACK(on_press), NULL);
  g_signal_connect(g_drawing, "button-release-event", G_CALLBACK(on_release), NULL);
  g_signal_connect(g_drawing, "motion-notify-event", G_CALLBACK(on_motion), NULL);
  g_signal_connect(g_drawing, "draw", G_CALLBACK(on_draw), NULL);
  gtk_box_pack_start(GTK_BOX(box), g_drawing, TRUE, TRUE, 0);

  if (extra > 0) {
    GtkWidget* more = gtk_scrolled_window_new(NULL, NULL);
    gtk_widget_set_size_request(more, -1, 80);
    GtkWidget* more_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    /* Boxes of 100 children, so that no container holds more children than
     * an accessibility walk expands. */
    GtkWidget* group = NULL;
    for (int i = 0; i < extra; ++i) {
      if (i % 50 == 0) {
        group = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_start(GTK_BOX(more_box), group, FALSE, FALSE, 0);
      }
      char* name = g_strdup_printf("extra_button_%d", i);
      gtk_box_pack_start(GTK_BOX(group), named_button(name, name), FALSE, FALSE, 0);
      char* text = g_strdup_printf("Extra label %d", i);
      gtk_box_pack_start(GTK_BOX(group), gtk_label_new(text), FALSE, FALSE, 0);
      g_free(text);
    }
    gtk_container_add(GTK_CONTAINER(more), more_box);
    gtk_box_pack_start(GTK_BOX(box), more, FALSE, FALSE, 0);
  }

  if (second) {
    GtkWidget* window2 = titled_window("Juvo Fixture Second", 300, 200, 900, 100);
    gtk_container_add(GTK_CONTAINER(window2), named_button("Second", "second_button"));
    gtk_widget_show_all(window2);
  }

  if (rows > 0) {
    GtkWidget* window3 = titled_window("Juvo Rows", 400, 500, 1000, 80);
    g_rows_scroll = gtk_scrolled_window_new(NULL, NULL);
    GtkWidget* list = gtk_list_box_new();
    set_accessible_id(list, "rows");
    for (int i = 0; i < rows; ++i) {
      char* text = g_strdup_printf("%s%d", row_prefix, rows_from + i);
      gtk_list_box_insert(GTK_LIST_BOX(list), gtk_label_new(text), -1);
      g_free(text);
    }
    g_signal_connect(list, "row-activated", G_CALLBACK(on_row_activated), NULL);
    gtk_container_add(GTK_CONTAINER(g_rows_scroll), list);
    gtk_container_add(GTK_CONTAINER(window3), g_rows_scroll);
    g_signal_connect(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(g_rows_scroll)), "value-changed",
                     G_CALLBACK(on_offset_changed), NULL);
    gtk_widget_show_all(window3);
  }

  if (lists) open_lists_window();
  if (edge) open_edge_window();

  if (read_input) {
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, G_IO_IN | G_IO_HUP | G_IO_ERR, on_stdin, NULL);
  }

  g_unmapped = 1;
  for (guint i = 0; i < specs->len; i += 2) {
    if (strcmp(g_ptr_array_index(specs, i), "--window") == 0) ++g_unmapped;
  }
  if (dodge != NULL) ++g_unmapped;
  if (popups) ++g_unmapped;
  if (extras) ++g_unmapped;
  g_unmapped += (int)moving->len;
  gtk_widget_show_all(g_window);
  gtk_widget_grab_focus(g_entry);
  GtkWidget* last = NULL;
  int opened = 0;
  for (guint i = 0; i < specs->len; i += 2) {
    const char* value = g_ptr_array_index(specs, i + 1);
    if (strcmp(g_ptr_array_index(specs, i), "--window") == 0) {
      last = open_spec_window(value, opened++);
    } else if (last != NULL) {
      add_spec_menu(last, value);
    }
  }
  if (dodge != NULL) last = open_dodge_window(dodge);
  if (popups) last = open_popups_window();
  if (extras) last = open_extras_window();
  for (guint i = 0; i < moving->len; ++i) open_moving_window(g_ptr_array_index(moving, i), (int)i);
  if (last != NULL) gtk_window_present(GTK_WINDOW(last));
  g_ptr_array_free(specs, TRUE);
  gtk_main();
  emit("quit");
  return 0;
}
