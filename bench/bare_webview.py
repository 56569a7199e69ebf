#!/usr/bin/python3
"""The floor for the program's idle memory: a bare WebKitGTK window of the
program's size and web settings (its own data folders, the document-viewer
cache model, no GPU compositing, the same background) showing a one-line page.
Run by bench/window_bench.py; it ends when terminated."""
import os
import signal

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gdk, GLib, Gtk, WebKit2  # noqa: E402

WIDTH, HEIGHT = 832, 565

data = WebKit2.WebsiteDataManager(base_data_directory=os.path.join(GLib.get_user_data_dir(), "bare-webview"),
                                  base_cache_directory=os.path.join(GLib.get_user_cache_dir(), "bare-webview"))
context = WebKit2.WebContext.new_with_website_data_manager(data)
context.set_cache_model(WebKit2.CacheModel.DOCUMENT_VIEWER)
window = Gtk.Window(title="bare")
window.set_decorated(False)
window.set_default_size(WIDTH, HEIGHT)
view = WebKit2.WebView(web_context=context)
settings = view.get_settings()
settings.set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
settings.set_enable_back_forward_navigation_gestures(False)
settings.set_javascript_can_open_windows_automatically(False)
bg = Gdk.RGBA()
bg.parse("#15171c")
view.set_background_color(bg)
view.load_html("<!doctype html><html><body style='color:#eee'>A page.</body></html>", "about:blank")
window.add(view)
window.show_all()
window.connect("destroy", Gtk.main_quit)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, Gtk.main_quit)
Gtk.main()
