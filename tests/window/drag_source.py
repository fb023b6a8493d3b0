"""A small GTK window that lets the files named on its command line be dragged, as a file
manager does (text/uri-list, copy or move). Prints "ready X Y" with the middle of its drag handle
in screen coordinates once it is on screen.

    python3 drag_source.py PATH...
"""
import sys

import gi

gi.require_version('Gtk', '3.0')
gi.require_version('Gdk', '3.0')
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

paths = sys.argv[1:]
uris = [GLib.filename_to_uri(path, None) for path in paths]

window = Gtk.Window(title='drag-source')
window.set_default_size(160, 120)
window.move(0, 0)
handle = Gtk.EventBox()
handle.add(Gtk.Label(label='\n'.join(paths) or '(nothing)'))
handle.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY | Gdk.DragAction.MOVE)
handle.drag_source_add_uri_targets()
handle.connect('drag-data-get', lambda widget, context, data, info, time: data.set_uris(uris))
window.add(handle)
window.connect('destroy', Gtk.main_quit)


def report(*_):
    _, x, y = handle.get_window().get_origin()
    allocation = handle.get_allocation()
    print(f'ready {x + allocation.width // 2} {y + allocation.height // 2}', flush=True)
    return False


window.connect('map-event', lambda *_: GLib.timeout_add(200, report))
window.show_all()
Gtk.main()
