#!/usr/bin/python3
"""Another program on the test display, for drags and the clipboard.

    dndpeer.py files X Y PATH...   a window at X,Y that drags the files (uri-list)
    dndpeer.py text X Y HEX        a window at X,Y that drags the text
    dndpeer.py clip-read           prints the clipboard's UTF8_STRING bytes as hex
    dndpeer.py clip-write HEX      owns the clipboard with the text until stdin closes

Lines on stdout: "ready" once the window is on screen or the clipboard is
owned, "end" after a drag, "hex <bytes>" for clip-read. Every mode ends by
itself after 20 s so that a broken test cannot leave it behind.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def drag_source(x, y, fill):
    win = Gtk.Window(title="peer")
    win.move(x, y)
    area = Gtk.EventBox()
    area.set_size_request(120, 120)
    win.add(area)
    targets = [Gtk.TargetEntry.new(t, 0, 0) for t in fill[0]]
    area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, targets, Gdk.DragAction.COPY)
    area.connect("drag-data-get", lambda _w, _c, sel, _i, _t: fill[1](sel))

    def ended(*_):
        say("end")
        GLib.timeout_add(200, Gtk.main_quit)

    area.connect("drag-end", ended)
    win.connect("map-event", lambda *_: GLib.timeout_add(100, lambda: say("ready")) and False)
    win.show_all()


def main():
    mode = sys.argv[1]
    GLib.timeout_add_seconds(20, Gtk.main_quit)
    if mode == "files":
        uris = [GLib.filename_to_uri(p, None) for p in sys.argv[4:]]
        drag_source(int(sys.argv[2]), int(sys.argv[3]), (["text/uri-list"], lambda sel: sel.set_uris(uris)))
    elif mode == "text":
        raw = bytes.fromhex(sys.argv[4])
        atom = Gdk.Atom.intern("UTF8_STRING", False)
        drag_source(int(sys.argv[2]), int(sys.argv[3]), (["UTF8_STRING"], lambda sel: sel.set(atom, 8, raw)))
    elif mode == "clip-read":
        clip = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)

        def got(_clip, sel):
            data = sel.get_data() if sel is not None and sel.get_length() >= 0 else None
            say("hex " + (data.hex() if data is not None else "none"))
            Gtk.main_quit()

        clip.request_contents(Gdk.Atom.intern("UTF8_STRING", False), got)
    elif mode == "clip-write":
        raw = bytes.fromhex(sys.argv[2])
        clip = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
        # set_text takes a str; the bytes are UTF-8, so this keeps them as they are.
        text = raw.decode("utf-8")
        clip.set_text(text, -1)
        GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_HUP | GLib.IO_IN, lambda *_: Gtk.main_quit() or False)
        GLib.timeout_add(100, lambda: say("ready") and False)
    else:
        sys.exit(2)
    Gtk.main()


if __name__ == "__main__":
    main()
