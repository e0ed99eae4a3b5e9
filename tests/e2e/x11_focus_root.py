#!/usr/bin/python3
"""Moves the X keyboard focus to the root window, as a click elsewhere would: whatever window
had the focus loses it. Uses the display in DISPLAY."""

import ctypes
import sys

xlib = ctypes.CDLL("libX11.so.6")
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]

POINTER_ROOT = 1
REVERT_TO_POINTER_ROOT = 1
CURRENT_TIME = 0

display = xlib.XOpenDisplay(None)
if not display:
    sys.exit("cannot open the display")
xlib.XSetInputFocus(display, POINTER_ROOT, REVERT_TO_POINTER_ROOT, CURRENT_TIME)
xlib.XSync(display, 0)
xlib.XCloseDisplay(display)
