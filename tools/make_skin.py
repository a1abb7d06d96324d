#!/usr/bin/env python3
"""Draws the phone's skin and writes it, with the skin sections of the
built-in settings, from one layout table.

    tools/make_skin.py            rewrite both files in place
    tools/make_skin.py --check    exit 1 when either file differs from what
                                  this script would write

Outputs:
  portability/resources/images.inc  one XPM per bitmap and icon id and the
                                    resource rows portability/resource.cpp
                                    includes (BUILTIN_IMAGE_ROWS)
  portability/resources/settings.ini  the block from "; Skin layout" up to
                                    "[menu_display]" is replaced
  tests/data/ui/skin_scene.png      the phone with a few elements pressed, lit
                                    or moved, as the element tests paint it
  tests/data/ui/phone_idle_orange.png  the running phone, idle, with the orange
                                    overlay; magenta where the picture is not
                                    fixed (display texts, outside the shape)

Drawing rules the loader relies on:
  - bitmaps never use the XPM colour None (a blit would copy alpha);
  - pure white (255,255,255) only where an image with a drawing mask lets the
    skin show, or outside the window shape; visible white is 254,254,254;
  - hot-spot masks and the window shape are pure black on pure white;
  - opaque images are cut from the finished skin picture with the element
    drawn on top, so corners match the skin under them.
"""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IMAGES_INC = os.path.join(ROOT, "portability", "resources", "images.inc")
SCENE_PNG = os.path.join(ROOT, "tests", "data", "ui", "skin_scene.png")
IDLE_PNG = os.path.join(ROOT, "tests", "data", "ui", "phone_idle_orange.png")
SETTINGS_INI = os.path.join(ROOT, "portability", "resources", "settings.ini")

W, H = 275, 379
WHITE = (255, 255, 255)
VISIBLE_WHITE = (254, 254, 254)
BLACK = (0, 0, 0)

# ---- Colours -------------------------------------------------------------------
BODY = (44, 52, 64)
BODY_EDGE = (22, 27, 34)
BODY_LIGHT = (62, 73, 88)
TITLE = (30, 36, 45)
LCD = (204, 220, 188)
LCD_EDGE = (18, 22, 28)
LCD_INK = (40, 56, 40)
STRIP = (220, 220, 220)
KEY_FACE = (228, 232, 238)
KEY_SHADE = (150, 158, 170)
KEY_INK = (30, 38, 48)
KEY_DOWN = (156, 180, 206)
GREEN = (58, 158, 76)
GREEN_DOWN = (34, 110, 50)
RED = (196, 64, 56)
RED_DOWN = (138, 40, 34)
AMBER = (240, 176, 48)
AMBER_DOWN = (196, 132, 20)
GREY = (130, 136, 146)
GREY_DOWN = (104, 110, 120)
DARK_FACE = (78, 90, 108)
DARK_DOWN = (52, 62, 76)
LIGHT_INK = (236, 240, 244)
TRACK = (24, 30, 38)
LED_OFF = (36, 60, 40)
KNOB = (200, 206, 214)

# ---- Layout: every skin section of the main window, in file order ----------------
# (section, (x, y, width, height) or None, [(key, value text), ...])
HYPERLINK_AT = (75, 28)          # the later [hyperlink] section of the settings
MESSAGE_TEXT_WIDTH = 251         # the later [message_text] section


def _tip(t):
    return [("ToolTip", '"%s"' % t)]


PAINT = [("PaintNormalState", "1"), ("PaintPressedState", "1")]
# No provider site is built in: the links stay empty (the phone then hides
# the web and help links) until the settings name one.
HREF = '""'
HELP_HREF = '""'


def _font(face, size, bold):
    return [("r", "0"), ("g", "0"), ("b", "0"), ("FontFace", '"%s"' % face), ("FontSize", str(size)),
            ("Bold", str(bold)), ("Italic", "0")]


def _layout():
    s = []
    s.append(("background", (0, 0, W, H), [("r", "255"), ("g", "255"), ("b", "255")]))
    s.append(("background_alternative", (0, 0, W, H), []))
    s.append(("drag_window", (0, 0, W, 22), []))
    s.append(("menu", (8, 4, 36, 14), PAINT + _tip("Menu")))
    s.append(("logo", (48, 4, 60, 14), PAINT + _tip("Fenwa") + [("href", HREF)]))
    s.append(("hyperlink", HYPERLINK_AT + (40, 12), PAINT + _tip("Web site") + [("href", HREF)]))
    s.append(("hyperlink_2", (112, 4, 40, 14), PAINT + _tip("Help") + [("href", HELP_HREF)]))
    s.append(("question", (200, 4, 20, 14), PAINT + _tip("Help") + [("href", HELP_HREF)]))
    s.append(("minimize", (224, 4, 20, 14), PAINT + _tip("Minimize")))
    s.append(("close", (248, 4, 20, 14), PAINT + _tip("Close")))
    # Every font is drawn as Sans 10, 17 pixels a line: the text rows of the
    # display are that tall and as wide as the display, so the built-in texts
    # fit whole (longer ones end in an ellipsis).
    s.append(("message_window", (8, 24, 259, 90), [("r", "204"), ("g", "220"), ("b", "188")]))
    s.append(("message_window_message_area", (12, 28, 251, 82), _font("Arial", 9, 0)))
    s.append(("message_text", (12, 40, MESSAGE_TEXT_WIDTH, 17), _font("Arial", 12, 0)))
    s.append(("digits_text", (12, 57, 251, 17), _font("Arial", 12, 1)))
    s.append(("timer_text", (12, 93, 140, 17), _font("Arial", 8, 0)))
    s.append(("balance_text", (154, 93, 109, 17), _font("Arial", 8, 0)))
    s.append(("incoming_caller_id_text", (12, 74, 251, 17), _font("Arial", 8, 0)))
    s.append(("caller_id_text", (12, 74, 251, 17), _font("Arial", 8, 0) + [("DisplayAfterAt", "2")]))
    s.append(("message_window_question", (224, 28, 12, 10), PAINT + _tip("Help")))
    s.append(("message_window_minimize", (238, 28, 12, 10), PAINT + _tip("Hide messages")))
    s.append(("message_window_close", (252, 28, 12, 10), PAINT + _tip("Close messages")))
    for i, (name, tip) in enumerate([("sms_unread", "Unread text messages"), ("sms_coming", "Text message arriving"),
                                     ("sms_voice", "Voice message"), ("sms_fax", "Fax message"),
                                     ("sms_email", "E-mail message"), ("mwi", "Messages waiting")]):
        s.append((name, (124 + 14 * i, 28, 12, 10), _tip(tip)))
    s.append(("last_dialed", (8, 116, 259, 14), [("r", "220"), ("g", "220"), ("b", "220")]))
    for i in range(6):
        s.append(("line%d" % (i + 1), (8 + 44 * i, 132, 40, 18), PAINT + _tip("Line %d" % (i + 1))))
    s.append(("address", (8, 154, 196, 18), PAINT + _tip("Phone book")))
    s.append(("redial_button", (208, 154, 60, 18), PAINT + _tip("Redial")))
    keys = ["button1", "button2", "button3", "button4", "button5", "button6", "button7", "button8", "button9",
            "button_star", "button0", "button_hash"]
    for i, k in enumerate(keys):
        s.append((k, (8 + 48 * (i % 3), 176 + 32 * (i // 3), 44, 28), PAINT))
    s.append(("call", (156, 240, 32, 28), PAINT))
    s.append(("hangup", (156, 208, 64, 28), PAINT + _tip("Hang up")))
    s.append(("transfer", (156, 272, 32, 28), PAINT + _tip("Transfer")))
    s.append(("conference", (188, 272, 32, 28), PAINT + _tip("Conference")))
    s.append(("mute", (188, 240, 32, 28), PAINT + _tip("Mute")))
    s.append(("dial", (156, 176, 64, 28), PAINT + _tip("Dial")))
    for i, (name, tip) in enumerate([("g711u_button", "G.711 u-law"), ("g711a_button", "G.711 A-law"),
                                     ("gsm_button", "GSM"), ("ilbc_button", "iLBC"), ("speex_button", "Speex"),
                                     ("g723_button", "G.723"), ("g729_button", "G.729"), ("evrc_button", "EVRC")]):
        s.append((name, (8 + 33 * i, 304, 28, 14), PAINT + _tip(tip)))
    s.append(("dnd_button", (8, 322, 32, 14), PAINT + _tip("Do not disturb")))
    s.append(("auto_answer_button", (44, 322, 32, 14), PAINT + _tip("Answer automatically")))
    s.append(("auto_conference_button", (80, 322, 32, 14), PAINT + _tip("Conference automatically")))
    s.append(("keyboard_button", (116, 322, 32, 14), PAINT + _tip("Keyboard")))
    s.append(("secure_button", (152, 322, 32, 14), PAINT))
    s.append(("ignore_button", (188, 322, 36, 14), PAINT))
    s.append(("send_to_voice_mail_button", (228, 322, 40, 14), PAINT))
    s.append(("restore", (8, 340, 32, 14), PAINT))
    s.append(("push_to_talk", (44, 340, 32, 14), _tip("Push to talk")))
    s.append(("clear", (80, 340, 32, 14), PAINT + _tip("Clear")))
    s.append(("microphone_button", (116, 340, 32, 14), PAINT + _tip("Microphone")))
    s.append(("audio_device", (152, 340, 32, 14), []))
    s.append(("microphone_area", (28, 358, 100, 14), _tip("Microphone volume")))
    s.append(("speaker_area", (164, 358, 100, 14), _tip("Speaker volume")))
    s.append(("microphone_knob", (28, 358, 12, 14), []))
    s.append(("speaker_knob", (164, 358, 12, 14), []))
    s.append(("microphone_meter_area", (226, 180, 8, 110),
              [("MinValue", "0"), ("MaxValue", "32767")] + _tip("Microphone level")))
    s.append(("speaker_meter_area", (250, 180, 8, 110), _tip("Speaker level")))
    for i in range(10):
        s.append(("microphone_led_%d" % (i + 1), (226, 280 - 11 * i, 8, 10), []))
    for i in range(10):
        s.append(("speaker_led_%d" % (i + 1), (250, 280 - 11 * i, 8, 10), []))
    s.append(("microphone_meter_triangle", (236, 180, 8, 8), [("OffsetX", "0"), ("OffsetY", "-4")]))
    s.append(("speaker_meter_triangle", (260, 180, 8, 8), [("OffsetX", "0"), ("OffsetY", "-4")]))
    s.append(("diagnostics_button", (188, 340, 32, 14), []))
    s.append(("diagnostic_toggle", (188, 340, 32, 14), []))
    s.append(("diagnostics_text", None, [("FontFace", '"Monospace"'), ("FontSize", "8"), ("Bold", "0"),
                                         ("Italic", "0")]))
    return s


LAYOUT = _layout()
RECT = {name: rect for name, rect, _ in LAYOUT if rect}

# ---- What each element looks like --------------------------------------------------
# section -> (label, style); style picks the colours of the face.
LOOK = {
    "menu": ("MENU", "title"), "logo": ("FENWA", "logo"), "hyperlink": ("WEB", "link"),
    "hyperlink_2": ("HELP", "title"), "question": ("?", "title"), "minimize": ("_", "title"),
    "close": ("X", "title"), "message_window_question": ("?", "lcdkey"),
    "message_window_minimize": ("_", "lcdkey"), "message_window_close": ("X", "lcdkey"),
    "sms_unread": ("S", "lcdicon"), "sms_coming": ("C", "lcdicon"), "sms_voice": ("V", "lcdicon"),
    "sms_fax": ("F", "lcdicon"), "sms_email": ("E", "lcdicon"), "mwi": ("M", "lcdicon"),
    "address": ("PHONE BOOK", "dark"), "redial_button": ("REDIAL", "dark"),
    "button1": ("1", "key"), "button2": ("2", "key"), "button3": ("3", "key"), "button4": ("4", "key"),
    "button5": ("5", "key"), "button6": ("6", "key"), "button7": ("7", "key"), "button8": ("8", "key"),
    "button9": ("9", "key"), "button0": ("0", "key"), "button_star": ("*", "key"), "button_hash": ("#", "key"),
    "call": ("CALL", "green"), "hangup": ("END", "red"), "dial": ("DIAL", "green"),
    "transfer": ("XFER", "dark"), "conference": ("CONF", "dark"), "mute": ("MUTE", "dark"),
    "g711u_button": ("PCMU", "small"), "g711a_button": ("PCMA", "small"), "gsm_button": ("GSM", "small"),
    "g723_button": ("723", "small"), "g729_button": ("729", "small"), "evrc_button": ("EVRC", "small"),
    "ilbc_button": ("ILBC", "small"), "speex_button": ("SPX", "small"),
    "dnd_button": ("DND", "small"), "auto_answer_button": ("AA", "small"),
    "auto_conference_button": ("AC", "small"), "keyboard_button": ("KEY", "small"),
    "secure_button": ("SEC", "small"), "ignore_button": ("IGN", "small"),
    "send_to_voice_mail_button": ("VMAIL", "small"), "restore": ("RST", "small"),
    "push_to_talk": ("PTT", "small"), "clear": ("CLR", "small"), "microphone_button": ("MIC", "small"),
    "audio_device": ("AUD", "small"), "diagnostics_button": ("LOG", "small"),
}
for _i in range(6):
    LOOK["line%d" % (_i + 1)] = ("L%d" % (_i + 1), "line")

# Buttons whose look lives only in the skin picture (no image of their own).
IMAGELESS = ["hyperlink_2", "call", "restore", "push_to_talk", "audio_device", "diagnostics_button"]

# Bitmap id -> (section, what): what is one of
#   ("img", state, variant, keyed)  state "up"/"down"; variant names a look
#   ("dmask",)                      drawing mask of a keyed image
#   ("hot",)                        hot-spot mask
#   ("led", on-colour) ("knob",) ("triangle",)
IMAGES = {}


def _img(rid, section, state, variant="", keyed=False):
    assert rid not in IMAGES or IMAGES[rid] == (section, ("img", state, variant, keyed)), rid
    IMAGES[rid] = (section, ("img", state, variant, keyed))


def _mask(rid, section, kind):
    IMAGES[rid] = (section, (kind,))


def _button(section, normal, pressed, hot=None, masks=None):
    keyed = masks is not None
    _img(normal, section, "up", "", keyed)
    _img(pressed, section, "down", "", keyed)
    if masks:
        _mask(masks[0], section, "dmask")
        _mask(masks[1], section, "dmask")
    if hot:
        _mask(hot, section, "hot")


def _table():
    digits = [("button0", 166, 120), ("button1", 167, 106), ("button2", 168, 107), ("button3", 169, 108),
              ("button4", 170, 109), ("button5", 171, 110), ("button6", 172, 111), ("button7", 173, 112),
              ("button8", 174, 113), ("button9", 175, 114)]
    for i, (s, n, p) in enumerate(digits):
        _button(s, n, p, 410 + i)
    _button("button_star", 165, 128, 420)
    _button("button_hash", 176, 104, 421)
    lines = [(179, 121, 276), (178, 122, 277), (177, 123, 278), (195, 196, 279), (197, 198, 280), (199, 200, 281)]
    for i, (n, p, f) in enumerate(lines):
        s = "line%d" % (i + 1)
        _button(s, n, p, 422 + i)
        _img(f, s, "up", "flash")
    for i, (s, n, p) in enumerate([("mute", 180, 125), ("transfer", 182, 105), ("conference", 181, 161),
                                   ("address", 275, 274), ("menu", 241, 230)]):
        _button(s, n, p, 428 + i)
    _button("dial", 228, 141, 433)
    _button("hangup", 229, 143, 434)
    _img(140, "dial", "up", "grey")
    _img(144, "dial", "up", "amber")
    _img(139, "dial", "down", "amber")
    _img(142, "hangup", "up", "grey")
    for i, (s, n, p) in enumerate([("question", 190, 160), ("minimize", 189, 124), ("close", 188, 116),
                                   ("clear", 184, 145), ("hyperlink", 185, 186), ("logo", 335, 334),
                                   ("microphone_button", 187, 183)]):
        _button(s, n, p, 435 + i)
    # Toggles with a second, flashing image set.
    for s, n, p, m, hot, (n1, p1), (m0, m1) in [
            ("dnd_button", 163, 162, (346, 347), 442, (162, 164), (347, 348)),
            ("auto_answer_button", 210, 204, (340, 341), 444, (204, 205), (341, 342)),
            ("auto_conference_button", 206, 207, (343, 344), 445, (207, 208), (344, 345))]:
        _button(s, n, p, hot, m)
        _img(p1, s, "down", "amber", True)
        _mask(m1, s, "dmask")
    _button("secure_button", 209, 260, 443)
    _img(298, "secure_button", "up", "amber")
    _img(299, "secure_button", "down", "amber")
    _img(203, "secure_button", "up", "green")
    _img(261, "secure_button", "down", "green")
    _button("ignore_button", 194, 192, 446, (361, 362))
    _button("send_to_voice_mail_button", 193, 191, 447, (368, 369))
    codecs = [("g711u_button", 150, 151, (353, 354), 448, 149, 352),
              ("g711a_button", 147, 148, (350, 351), 449, 159, 349),
              ("g723_button", 153, 154, (356, 357), 450, 152, 355),
              ("g729_button", 376, 377, (379, 380), 451, 375, 378),
              ("speex_button", 215, 211, (371, 372), 452, 214, 370),
              ("ilbc_button", 212, 213, (364, 365), 453, 216, 363),
              ("gsm_button", 156, 157, (360, 359), 454, 155, 358),
              ("evrc_button", 473, 474, (477, 476), 478, 472, 475)]
    for s, n, p, m, hot, used, usedmask in codecs:
        _button(s, n, p, hot, m)
        _img(used, s, "down", "green", True)
        _mask(usedmask, s, "dmask")
    _button("redial_button", 406, 408, 456, (407, 409))
    for s, rid, m in [("sms_unread", 590, 595), ("sms_coming", 591, 596), ("sms_voice", 592, 597),
                      ("sms_fax", 593, 598), ("sms_email", 594, 599), ("mwi", 481, 482)]:
        _img(rid, s, "up", "", True)
        _mask(m, s, "dmask")
    IMAGES[272] = ("microphone_knob", ("knob",))
    IMAGES[273] = ("speaker_knob", ("knob",))
    IMAGES[137] = ("microphone_meter_triangle", ("triangle",))
    for i, rid in enumerate([251, 252, 253, 254, 255, 256, 257, 258, 259, 250]):
        IMAGES[rid] = ("microphone_led_%d" % (i + 1), ("led", _led_colour(i)))
    for i, rid in enumerate(range(262, 272)):
        IMAGES[rid] = ("speaker_led_%d" % (i + 1), ("led", _led_colour(i)))


def _led_colour(i):
    return (70, 210, 90) if i < 6 else (236, 200, 40) if i < 8 else (230, 60, 50)


# ---- Resource ids (the whole table of built-in pictures) ---------------------------
BITMAP_IDS = []
for _part in ("104-116 119-125 128 137 139-145 147-157 159-201 203-216 223-225 228-230 232 "
              "234-245 247-248 250-281 298-299 306-309 312-315 318-321 328-335 338-365 368-372 "
              "375-380 392 397-399 406-454 456-478 480-482 590-599").split():
    _a, _, _b = _part.partition("-")
    BITMAP_IDS.extend(range(int(_a), int(_b or _a) + 1))
ICON_IDS = [101, 129] + [282, 283] + list(range(285, 293)) + list(range(300, 306)) + [322, 323]
SKIN_IDS = {115, 201, 338, 480, 119}
OTHER_SIZE = (48, 32)  # pictures of the menus and dialogs, not part of the phone's face

# ---- A 5 x 7 pixel font -------------------------------------------------------------
FONT = {
    "0": ["01110", "10001", "10011", "10101", "11001", "10001", "01110"],
    "1": ["00100", "01100", "00100", "00100", "00100", "00100", "01110"],
    "2": ["01110", "10001", "00001", "00010", "00100", "01000", "11111"],
    "3": ["11110", "00001", "00001", "01110", "00001", "00001", "11110"],
    "4": ["00010", "00110", "01010", "10010", "11111", "00010", "00010"],
    "5": ["11111", "10000", "11110", "00001", "00001", "10001", "01110"],
    "6": ["00110", "01000", "10000", "11110", "10001", "10001", "01110"],
    "7": ["11111", "00001", "00010", "00100", "01000", "01000", "01000"],
    "8": ["01110", "10001", "10001", "01110", "10001", "10001", "01110"],
    "9": ["01110", "10001", "10001", "01111", "00001", "00010", "01100"],
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "B": ["11110", "10001", "10001", "11110", "10001", "10001", "11110"],
    "C": ["01110", "10001", "10000", "10000", "10000", "10001", "01110"],
    "D": ["11110", "10001", "10001", "10001", "10001", "10001", "11110"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "F": ["11111", "10000", "10000", "11110", "10000", "10000", "10000"],
    "G": ["01110", "10001", "10000", "10111", "10001", "10001", "01111"],
    "H": ["10001", "10001", "10001", "11111", "10001", "10001", "10001"],
    "I": ["01110", "00100", "00100", "00100", "00100", "00100", "01110"],
    "K": ["10001", "10010", "10100", "11000", "10100", "10010", "10001"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    "M": ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "P": ["11110", "10001", "10001", "11110", "10000", "10000", "10000"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "S": ["01111", "10000", "10000", "01110", "00001", "00001", "11110"],
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "U": ["10001", "10001", "10001", "10001", "10001", "10001", "01110"],
    "V": ["10001", "10001", "10001", "10001", "10001", "01010", "00100"],
    "W": ["10001", "10001", "10001", "10101", "10101", "10101", "01010"],
    "X": ["10001", "10001", "01010", "00100", "01010", "10001", "10001"],
    "Y": ["10001", "10001", "01010", "00100", "00100", "00100", "00100"],
    "*": ["00000", "10101", "01110", "11111", "01110", "10101", "00000"],
    "#": ["01010", "01010", "11111", "01010", "11111", "01010", "01010"],
    "?": ["01110", "10001", "00001", "00010", "00100", "00000", "00100"],
    "_": ["00000", "00000", "00000", "00000", "00000", "00000", "11111"],
    " ": ["000", "000", "000", "000", "000", "000", "000"],
}


def text_width(text, scale=1):
    return sum((len(FONT[c][0]) + 1) * scale for c in text) - scale


# ---- A tiny canvas ------------------------------------------------------------------
class Canvas:
    def __init__(self, w, h, fill):
        self.w, self.h = w, h
        self.px = [[fill] * w for _ in range(h)]

    def set(self, x, y, c):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[y][x] = c

    def get(self, x, y):
        return self.px[y][x]

    def rect(self, x, y, w, h, c):
        for j in range(max(y, 0), min(y + h, self.h)):
            row = self.px[j]
            for i in range(max(x, 0), min(x + w, self.w)):
                row[i] = c

    def rounded(self, x, y, w, h, r, c):
        for j in range(h):
            for i in range(w):
                if inside_rounded(i, j, w, h, r):
                    self.set(x + i, y + j, c)

    def text(self, cx, cy, text, c, scale=1):
        """Centres text on (cx, cy)."""
        x = cx - text_width(text, scale) // 2
        y = cy - (7 * scale) // 2
        for ch in text:
            g = FONT[ch]
            for j, row in enumerate(g):
                for i, bit in enumerate(row):
                    if bit == "1":
                        self.rect(x + i * scale, y + j * scale, scale, scale, c)
            x += (len(g[0]) + 1) * scale

    def crop(self, x, y, w, h):
        out = Canvas(w, h, BLACK)
        for j in range(h):
            out.px[j] = self.px[y + j][x:x + w]
        return out

    def copy(self):
        out = Canvas(self.w, self.h, BLACK)
        out.px = [list(r) for r in self.px]
        return out


def inside_rounded(i, j, w, h, r):
    r = min(r, w // 2, h // 2)
    cx = min(max(i, r), w - 1 - r)
    cy = min(max(j, r), h - 1 - r)
    return (i - cx) ** 2 + (j - cy) ** 2 <= r * r + r // 2


# ---- Faces of the buttons -----------------------------------------------------------
STYLES = {
    # style: (face, pressed face, ink, radius)
    "key": (KEY_FACE, KEY_DOWN, KEY_INK, 6),
    "green": (GREEN, GREEN_DOWN, LIGHT_INK, 6),
    "red": (RED, RED_DOWN, LIGHT_INK, 6),
    "dark": (DARK_FACE, DARK_DOWN, LIGHT_INK, 4),
    "small": (DARK_FACE, KEY_DOWN, LIGHT_INK, 4),
    "line": (DARK_FACE, GREEN, LIGHT_INK, 4),
    "title": (TITLE, BODY_LIGHT, LIGHT_INK, 3),
    "logo": (TITLE, BODY_LIGHT, AMBER, 3),
    "link": (LCD, LCD, (30, 70, 150), 0),
    "lcdkey": (LCD, LCD_INK, LCD_INK, 2),
    "lcdicon": (LCD_INK, LCD_INK, LCD, 2),
}
VARIANTS = {"amber": (AMBER, AMBER_DOWN), "green": (GREEN, GREEN_DOWN), "grey": (GREY, GREY_DOWN),
            "flash": (AMBER, AMBER_DOWN)}


def draw_button(cv, section, state, variant, keyed):
    """Draws the element into cv at its rectangle; keyed images leave pure white
    outside their shape."""
    x, y, w, h = RECT[section]
    label, style = LOOK[section]
    face, down, ink, radius = STYLES[style]
    if variant:
        face, down = VARIANTS[variant]
        if style == "key" or variant == "grey":
            ink = LIGHT_INK if variant != "grey" else (200, 204, 210)
    pressed = state == "down"
    fill = down if pressed else face
    if keyed:
        cv.rect(x, y, w, h, WHITE)
    if style == "link":
        if pressed:
            cv.rect(x, y, w, h, (188, 204, 172))
        cv.text(x + w // 2, y + h // 2, label, ink)
        cv.rect(x + 2, y + h - 2, w - 4, 1, ink)
        return
    if style == "lcdicon":
        cv.rounded(x, y, w, h, radius, fill)
        cv.text(x + w // 2, y + h // 2 + 1, label, ink)
        return
    if not pressed and style in ("key", "green", "red", "dark", "small", "line"):
        cv.rounded(x, y + 1, w, h - 1, radius, KEY_SHADE if style == "key" else BODY_EDGE)
        cv.rounded(x, y, w, h - 2, radius, fill)
        cv.rect(x + radius, y + 1, w - 2 * radius, 1, _lighter(fill))
        oy = -1
    else:
        cv.rounded(x, y, w, h, radius, fill)
        oy = 0
    scale = 2 if style == "key" and h >= 24 else 1
    cv.text(x + w // 2, y + h // 2 + oy + (1 if pressed else 0), label, ink, scale)


def _lighter(c):
    return tuple(min(254, v + 24) for v in c)


def shape_mask(section):
    """Pure black pressable shape on pure white, the size of the rectangle."""
    x, y, w, h = RECT[section]
    label, style = LOOK[section]
    radius = STYLES[style][3]
    cv = Canvas(w, h, WHITE)
    cv.rounded(0, 0, w, h, radius, BLACK)
    return cv


# ---- The skin picture ---------------------------------------------------------------
def draw_skin():
    cv = Canvas(W, H, WHITE)
    cv.rounded(0, 0, W, H, 16, BODY_EDGE)
    cv.rounded(1, 1, W - 2, H - 2, 15, BODY)
    cv.rect(12, 1, W - 24, 1, BODY_LIGHT)
    cv.rect(3, 2, W - 6, 20, TITLE)
    # Display: plain and light, so text shows black on it.
    x, y, w, h = RECT["message_window"]
    cv.rounded(x, y, w, h, 4, LCD_EDGE)
    cv.rounded(x + 2, y + 2, w - 4, h - 4, 3, LCD)
    x, y, w, h = RECT["last_dialed"]
    cv.rounded(x, y, w, h, 3, STRIP)
    # Slider tracks and their labels; the strip under each knob stays plain.
    for area, label in (("microphone_area", "MIC"), ("speaker_area", "SPK")):
        x, y, w, h = RECT[area]
        cv.rect(x, y, w, h, BODY)
        cv.rect(x + 2, y + h // 2 - 1, w - 4, 3, TRACK)
        for t in range(0, 5):
            cv.rect(x + 6 + t * (w - 12) // 4, y + h - 2, 1, 2, BODY_LIGHT)
        cv.text(x - 12, y + h // 2, label[0], LIGHT_INK)
    # Meters: a dark well with every LED unlit; the triangle's strip is plain.
    for area in ("microphone_meter_area", "speaker_meter_area"):
        x, y, w, h = RECT[area]
        cv.rect(x - 1, y - 1, w + 2, h + 2, TRACK)
    for name, _, _ in LAYOUT:
        if "_led_" in name:
            x, y, w, h = RECT[name]
            cv.rect(x, y, w, h, LED_OFF)
    # Buttons: their normal look; the imageless hit areas live only here.
    # The help link has no picture of its own and no built-in address: its
    # place stays plain rather than offer a link that goes nowhere.
    for name in IMAGELESS:
        if name != "hyperlink_2":
            draw_button(cv, name, "up", "", False)
    # Buttons with images paint themselves; a hidden one leaves the plain body.
    return cv


def window_shape():
    cv = Canvas(W, H, WHITE)
    cv.rounded(0, 0, W, H, 16, BLACK)
    return cv


def alternative_overlay(skin):
    """The skin in orange: the body colours swapped, everything else kept."""
    swap = {BODY: (196, 104, 36), BODY_LIGHT: (222, 136, 60), TITLE: (150, 72, 20), BODY_EDGE: (96, 44, 12)}
    cv = skin.copy()
    for row in cv.px:
        for i, c in enumerate(row):
            if c in swap:
                row[i] = swap[c]
    return cv


def image_for(rid, skin):
    section, what = IMAGES[rid]
    x, y, w, h = RECT[section]
    kind = what[0]
    if kind == "img":
        _, state, variant, keyed = what
        if keyed:
            cv = Canvas(W, H, WHITE)
            draw_button(cv, section, state, variant, True)
            out = cv.crop(x, y, w, h)
            m = shape_mask(section)
            for j in range(h):
                for i in range(w):
                    c = out.get(i, j)
                    if m.get(i, j) == WHITE:
                        out.set(i, j, WHITE)
                    elif c == WHITE:
                        out.set(i, j, VISIBLE_WHITE)
            return out
        cv = skin.copy()
        draw_button(cv, section, state, variant, False)
        return cv.crop(x, y, w, h)
    if kind in ("dmask", "hot"):
        return shape_mask(section)
    if kind == "led":
        cv = Canvas(w, h, what[1])
        cv.rect(1, 1, w - 2, 2, _lighter(what[1]))
        return cv
    if kind == "knob":
        cv = skin.crop(x, y, w, h).copy()
        cv.rounded(0, 0, w, h, 3, BODY_EDGE)
        cv.rounded(1, 0, w - 2, h - 1, 3, KNOB)
        cv.rect(w // 2 - 1, 3, 2, h - 7, KEY_SHADE)
        return cv
    if kind == "triangle":
        cv = Canvas(w, h, BODY)
        for j in range(h):
            half = abs(j - (h - 1) / 2.0)
            for i in range(w):
                if i >= half * 2 - 1 and i >= 1:
                    cv.set(i, j, AMBER)
        return cv
    raise ValueError(rid)


# ---- The menu window -----------------------------------------------------------------
# Drawn at its base size (247 x 201); the window stretches it in nine segments, so
# every edge runs straight along the stretch directions.
MENU_W, MENU_H = 247, 201
MENU_LCD = (184, 197, 169)
LCD_ALTERNATIVE = (254, 214, 49)
MENU_TITLE_BUTTONS = {"?": (179, 28), "_": (200, 28), "X": (221, 28)}
MENU_COMMANDS = {  # image id: (mask id, width, label)
    312: (313, 48, "OK"), 306: (307, 37, "BACK"), 320: (321, 47, "DEL"), 319: (318, 29, "ADD"),
    314: (315, 16, "up"), 308: (309, 16, "down")}
MENU_IDS = {240, 339, 237, 232, 234, 235, 236, 238, 239, 469, 470, 471, 328, 330, 332}
MENU_IDS |= set(MENU_COMMANDS) | {m for m, _, _ in MENU_COMMANDS.values()}


def menu_title_button(label, pressed):
    cv = Canvas(18, 15, BODY)
    cv.rounded(0, 0, 18, 15, 3, KEY_DOWN if pressed else DARK_FACE)
    cv.text(9, 7, label, LIGHT_INK)
    return cv


def menu_background(lcd):
    cv = Canvas(MENU_W, MENU_H, WHITE)
    cv.rounded(0, 0, MENU_W, MENU_H, 10, BODY_EDGE)
    cv.rounded(1, 1, MENU_W - 2, MENU_H - 2, 9, BODY)
    cv.rect(8, 24, MENU_W - 16, 1, BODY_EDGE)
    cv.text(30, 12, "MENU", LIGHT_INK)
    cv.rect(8, 30, MENU_W - 16, MENU_H - 38, BODY_EDGE)
    cv.rect(9, 31, MENU_W - 18, MENU_H - 40, lcd)
    for label, (x, y) in MENU_TITLE_BUTTONS.items():
        b = menu_title_button(label, False)
        for j in range(b.h):
            for i in range(b.w):
                cv.set(x + i, y + j, b.get(i, j))
    return cv


def menu_arrow(kind):
    h = 8 if kind == "mid" else 16
    cv = Canvas(16, h, WHITE)
    if kind == "mid":
        cv.rect(7, 0, 2, h, KEY_INK)
        return cv
    for j in range(6):
        y = 5 + j if kind == "up" else 10 - j
        cv.rect(8 - j - 1, y, 2 * j + 2, 1, KEY_INK)
    return cv


def menu_picture(rid):
    if rid in (240, 339):
        return menu_background(MENU_LCD if rid == 240 else LCD_ALTERNATIVE)
    if rid == 237:
        cv = Canvas(MENU_W, MENU_H, WHITE)
        cv.rounded(0, 0, MENU_W, MENU_H, 10, BLACK)
        return cv
    buttons = {234: ("?", False), 232: ("?", True), 236: ("_", False), 235: ("_", True), 239: ("X", False),
               238: ("X", True)}
    if rid in buttons:
        return menu_title_button(*buttons[rid])
    if rid in (469, 470, 471):
        return Canvas(18, 15, BLACK)
    if rid in (328, 330, 332):
        return menu_arrow({328: "up", 330: "down", 332: "mid"}[rid])
    for image, (mask, w, label) in MENU_COMMANDS.items():
        if rid in (image, mask):
            cv = Canvas(w, 16, WHITE)
            cv.rounded(0, 0, w, 16, 4, BLACK if rid == mask else KEY_INK)
            if rid == image:
                if label in ("up", "down"):
                    a = menu_arrow(label)
                    for j in range(16):
                        for i in range(16):
                            if a.get(i, j) != WHITE:
                                cv.set(i, j, MENU_LCD)
                else:
                    cv.text(w // 2, 8, label, MENU_LCD)
            return cv
    raise ValueError(rid)


# ---- Pictures of the menus, dialogs and message window -----------------------------
def pattern(cv, x, y, rows, colours):
    """Draws a picture given as rows of characters; each character names a
    colour in colours, and one not named there leaves the canvas alone."""
    for j, row in enumerate(rows):
        for i, ch in enumerate(row):
            if ch in colours:
                cv.set(x + i, y + j, colours[ch])


# 16 x 16 menu icons: "#" is the ink. Each says what its item is.
ICON_ART = {
    "select": [  # the selection mark: an arrow pointing at the item
        "................", "................", "................", "......#.........",
        "......##........", "......###.......", "##########......", "###########.....",
        "###########.....", "##########......", "......###.......", "......##........",
        "......#.........", "................", "................", "................"],
    "history": [  # recent calls: a clock
        "................", ".....######.....", "...##......##...", "..#....#.....#..",
        ".#.....#......#.", ".#.....#......#.", "#......#.......#", "#......#.......#",
        "#......#####...#", "#..............#", ".#............#.", ".#............#.",
        "..#..........#..", "...##......##...", ".....######.....", "................"],
    "book": [  # the phone book: a closed book with its pages
        "................", "..###########...", "..#.#.......##..", "..#.#.......#.#.",
        "..#.#.#####.#.#.", "..#.#.......#.#.", "..#.#.#####.#.#.", "..#.#.......#.#.",
        "..#.#.......#.#.", "..#.#.......#.#.", "..#.#.......#.#.", "..#.#.......#.#.",
        "..#.#########.#.", "..#............#", "...#############", "................"],
    "user": [  # the user's own settings: a person
        "................", "......####......", ".....######.....", ".....######.....",
        ".....######.....", "......####......", ".......##.......", "....########....",
        "...##########...", "..############..", "..############..", "..############..",
        "..############..", "..############..", "................", "................"],
    "gear": [  # system settings: a gear wheel
        "................", ".......##.......", "...#..####..#...", "..###.####.###..",
        "...##########...", "....###..###....", "..###......###..", "#####......#####",
        "#####......#####", "..###......###..", "....###..###....", "...##########...",
        "..###.####.###..", "...#..####..#...", ".......##.......", "................"],
    "tools": [  # advanced settings: a wrench
        "................", "..........###...", ".........##.....", "........##...#..",
        "........##..##..", "........######..", ".......######...", "......###.......",
        ".....###........", "....###.........", "...###..........", "..###...........",
        ".###............", ".##.............", "................", "................"],
    "work": [  # work phone: a briefcase
        "................", "................", "......####......", ".....#....#.....",
        ".....#....#.....", "################", "#..............#", "#..............#",
        "#######..#######", "#......##......#", "#..............#", "#..............#",
        "#..............#", "################", "................", "................"],
    "home": [  # home phone: a house
        "................", ".......##.......", "......####......", ".....##..##.....",
        "....##....##....", "...##......##...", "..##........##..", ".##..........##.",
        "###..........###", "..#..........#..", "..#...####...#..", "..#...#..#...#..",
        "..#...#..#...#..", "..#...#..#...#..", "..############..", "................"],
    "mobile": [  # mobile phone: a handset with its screen and keys
        "................", ".....######.....", "....#......#....", "....#.####.#....",
        "....#.#..#.#....", "....#.#..#.#....", "....#.####.#....", "....#......#....",
        "....#.#.#.##....", "....#......#....", "....#.#.#.##....", "....#......#....",
        "....#.#.#.##....", "....#......#....", ".....######.....", "................"],
}
# Icon id -> (picture, highlighted). The phone types share pictures as the
# menu handler pairs them: fax with work, main with home, pager with mobile.
ICON_OF = {287: ("select", False), 288: ("select", True), 300: ("history", False), 301: ("history", True),
           282: ("book", False), 283: ("book", True), 322: ("user", False), 323: ("user", True),
           302: ("gear", False), 303: ("gear", True), 285: ("tools", False), 286: ("tools", True),
           304: ("work", False), 305: ("work", True), 289: ("home", False), 290: ("home", True),
           291: ("mobile", False), 292: ("mobile", True)}


def lcd_key(label, pressed, mask):
    """The message window's small buttons (and their hot-spot masks)."""
    x, y, w, h = RECT["message_window_question"]
    cv = Canvas(w, h, WHITE)
    if mask:
        cv.rounded(0, 0, w, h, 2, BLACK)
        return cv
    cv.rect(0, 0, w, h, LCD)
    cv.rounded(0, 0, w, h, 2, LCD_INK if pressed else LCD_EDGE)
    cv.rounded(1, 1, w - 2, h - 2, 2, LCD_INK if pressed else LCD)
    cv.text(w // 2, h // 2, label, LCD if pressed else LCD_INK)
    return cv


def message_window_picture(shape):
    """The message window lies over the phone's display: its background is
    the display's face, its shape that face's outline (the display colour is
    the window's transparent colour)."""
    x, y, w, h = RECT["message_window"]
    cv = Canvas(w, h, LCD)
    if shape:
        cv.rounded(0, 0, w, h, 4, BLACK)
        return cv
    cv.rounded(0, 0, w, h, 4, LCD_EDGE)
    cv.rounded(2, 2, w - 4, h - 4, 3, LCD)
    return cv


def wizard_picture():
    """The tuning wizard's picture: a loudspeaker above a microphone."""
    w, h = 72, 128
    cv = Canvas(w, h, BODY_EDGE)
    cv.rect(1, 1, w - 2, h - 2, BODY)
    # Loudspeaker: magnet, cone and sound waves.
    cv.rect(12, 24, 10, 16, KNOB)
    for i in range(12):
        cv.rect(22 + i, 24 - i, 1, 16 + 2 * i, KEY_FACE)
    for r, colour in ((6, GREEN), (11, GREEN), (16, GREEN)):
        for j in range(-r, r + 1):
            for i in range(r + 1):
                if r * r - r <= i * i + j * j <= r * r + r and i >= abs(j) // 2:
                    cv.set(36 + i, 32 + j, colour)
    # Microphone: capsule with its grille, holder and stand.
    cv.rounded(24, 62, 24, 34, 11, KNOB)
    for j in range(68, 92, 4):
        cv.rect(28, j, 16, 1, DARK_FACE)
    cv.rect(20, 86, 2, 12, KEY_FACE)
    cv.rect(50, 86, 2, 12, KEY_FACE)
    cv.rect(20, 98, 32, 2, KEY_FACE)
    cv.rect(35, 100, 2, 14, KEY_FACE)
    cv.rect(24, 114, 24, 3, KEY_FACE)
    return cv


def security_image_placeholder():
    """Shown until the security image arrives: an empty picture frame with
    an hourglass."""
    w, h = 120, 40
    cv = Canvas(w, h, LCD_EDGE)
    cv.rect(1, 1, w - 2, h - 2, LCD)
    pattern(cv, w // 2 - 5, h // 2 - 8, [
        "###########", ".#.......#.", "..#.....#..", "..#.###.#..", "...#.#.#...", "....#.#....",
        ".....#.....", ".....#.....", "....#.#....", "...#...#...", "..#..#..#..", "..#.###.#..",
        ".#.#####.#.", "###########"], {"#": LCD_INK})
    return cv


def brand_logo():
    """The brand logo beside the hook picture: the name on the title bar's face."""
    w, h = 48, 16
    cv = Canvas(w, h, TITLE)
    cv.rounded(0, 0, w, h, 3, AMBER)
    cv.text(w // 2, h // 2, "FENWA", TITLE)
    return cv


def arrow_mask(kind):
    """Masks of the menu's scroll arrows: black where the arrow is drawn."""
    a = menu_arrow(kind)
    cv = Canvas(a.w, a.h, WHITE)
    for j in range(a.h):
        for i in range(a.w):
            if a.get(i, j) != WHITE:
                cv.set(i, j, BLACK)
    return cv


def plain_face(w, h):
    """A picture no part of the phone shows: a plain face of the skin."""
    cv = Canvas(w, h, BODY_EDGE)
    cv.rect(1, 1, w - 2, h - 2, BODY)
    return cv


def other_picture(rid):
    if rid == 119:
        return brand_logo()
    if rid == 223:
        return security_image_placeholder()
    if rid in (224, 225):
        return message_window_picture(rid == 224)
    keys = {243: ("?", False), 242: ("?", True), 245: ("_", False), 244: ("_", True), 248: ("X", False),
            247: ("X", True)}
    if rid in keys:
        return lcd_key(keys[rid][0], keys[rid][1], False)
    if rid in (457, 458, 459):
        return lcd_key("", False, True)
    if rid in (329, 331, 333):
        return arrow_mask({329: "up", 331: "down", 333: "mid"}[rid])
    if rid == 392:
        return wizard_picture()
    return plain_face(*OTHER_SIZE)


def icon(rid):
    n = 32 if rid == 101 else 16
    cv = Canvas(n, n, None)
    if rid in (101, 129):
        cv.rounded(0, 0, n, n, n // 4, GREEN)
        s = n // 16
        # A handset: two ear pieces joined by a bar.
        cv.rect(3 * s, 5 * s, 10 * s, 2 * s, LIGHT_INK)
        cv.rect(3 * s, 5 * s, 3 * s, 6 * s, LIGHT_INK)
        cv.rect(10 * s, 5 * s, 3 * s, 6 * s, LIGHT_INK)
        return cv
    # Two colours: the ink, and transparency the menu's row shows through.
    name, highlighted = ICON_OF[rid]
    pattern(cv, 0, 0, ICON_ART[name], {"#": LIGHT_INK if highlighted else KEY_INK})
    return cv


# ---- The link cursor (resource 226): a Windows cursor file ----------------------------
HAND = [
    "......##........", ".....#..#.......", ".....#..#.......", ".....#..#.......",
    ".....#..###.....", ".....#..#..###..", ".....#..#..#..##", ".##..#..#..#..#.#",
    "#..#.#........#.#", "#...##..........#", ".#..#...........#", ".#..............#",
    "..#.............#", "..#............#.", "...#...........#.", "....#.........#..",
    ".....#........#..", ".....##########..",
]


def hand_cursor():
    """A pointing hand, 32 x 32 at 16 colours (black outline, white inside),
    its finger tip the hot spot."""
    import struct
    n = 32
    grid = [["."] * n for _ in range(n)]
    for j, row in enumerate(HAND):
        for i, ch in enumerate(row):
            grid[j + 1][i + 6] = ch
    # Fill the inside of the outline row by row.
    for j in range(n):
        cols = [i for i in range(n) if grid[j][i] == "#"]
        if len(cols) >= 2:
            for i in range(cols[0] + 1, cols[-1]):
                if grid[j][i] == ".":
                    grid[j][i] = "w"
    palette = [(0, 0, 0)] * 16
    palette[15] = (255, 255, 255)
    xor_rows, and_rows = [], []
    for j in reversed(range(n)):  # bottom row first
        nib = [0 if grid[j][i] == "#" else 15 if grid[j][i] == "w" else 0 for i in range(n)]
        xor_rows.append(bytes((nib[i] << 4) | nib[i + 1] for i in range(0, n, 2)))
        bits = 0
        for i in range(n):
            bits = (bits << 1) | (1 if grid[j][i] == "." else 0)
        and_rows.append(struct.pack(">I", bits))
    image = (struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 4, 0, 16 * n + 4 * n, 0, 0, 16, 0) +
             b"".join(bytes((b, g, r, 0)) for r, g, b in palette) + b"".join(xor_rows) + b"".join(and_rows))
    head = struct.pack("<HHH", 0, 2, 1) + struct.pack("<BBBBHHII", n, n, 16, 0, 12, 1, len(image), 22)
    data = head + image
    assert len(data) == 766
    return data


# ---- XPM writing --------------------------------------------------------------------
XPM_CHARS = ".#abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-=*/:;<>,()[]{}!@$%^&~|'`_"


def xpm_lines(cv, allow_none):
    colours = []
    seen = {}
    for row in cv.px:
        for c in row:
            if c not in seen:
                seen[c] = len(colours)
                colours.append(c)
    assert allow_none or None not in seen
    per = 1 if len(colours) <= len(XPM_CHARS) else 2
    assert len(colours) <= len(XPM_CHARS) ** per

    def code(i):
        return XPM_CHARS[i] if per == 1 else XPM_CHARS[i // len(XPM_CHARS)] + XPM_CHARS[i % len(XPM_CHARS)]

    lines = ["%d %d %d %d" % (cv.w, cv.h, len(colours), per)]
    for i, c in enumerate(colours):
        lines.append("%s c %s" % (code(i), "None" if c is None else "#%02X%02X%02X" % c))
    for row in cv.px:
        lines.append("".join(code(seen[c]) for c in row))
    return lines


PICTURES = {}


def images_inc():
    _table()
    skin = draw_skin()
    pictures = {115: skin, 201: window_shape(), 338: alternative_overlay(skin)}
    # Hook-off picture and brand logo are loaded only for non-zero rectangles.
    pictures[480] = skin
    pictures[119] = other_picture(119)
    for rid in BITMAP_IDS:
        if rid in pictures:
            continue
        if rid in IMAGES:
            pictures[rid] = image_for(rid, skin)
        elif rid in MENU_IDS:
            pictures[rid] = menu_picture(rid)
        else:
            pictures[rid] = other_picture(rid)
    for rid in IMAGES:
        assert rid in BITMAP_IDS, rid
        section, what = IMAGES[rid]
        x, y, w, h = RECT[section]
        assert (pictures[rid].w, pictures[rid].h) == (w, h), rid
    PICTURES.update(pictures)
    out = ["// Generated by tools/make_skin.py; do not edit.", "// clang-format off"]
    rows = []
    for rid in BITMAP_IDS:
        lines = xpm_lines(pictures[rid], False)
        rows.append((rid, lines, 4))
    for rid in ICON_IDS:
        rows.append((rid, xpm_lines(icon(rid), True), 3))
    for rid, lines, _ in rows:
        out.append("static const char *const xpm_%d[] = {" % rid)
        out.extend('    "%s",' % l for l in lines)
        out.append("};")
    cursor = hand_cursor()
    out.append("static const unsigned char cursor_226[%d] = {" % len(cursor))
    for i in range(0, len(cursor), 16):
        out.append("    " + " ".join("0x%02X," % b for b in cursor[i:i + 16]))
    out.append("};")
    out.append("#define BUILTIN_IMAGE_ROWS \\")
    for rid, lines, kind in rows:
        out.append("  {%d, xpm_%d, %d, %d}, \\" % (rid, rid, sum(len(l) + 1 for l in lines), kind))
    out.append("")
    return "\n".join(out) + "\n"


# ---- Settings sections ---------------------------------------------------------------
SKIN_HEADER = "; Skin layout for the 275 x 379 skin bitmap: positions and sizes in pixels,"


def skin_sections():
    out = [SKIN_HEADER, "; colours as r, g, b. Written by tools/make_skin.py with the pictures.", ""]
    for name, rect, extra in LAYOUT:
        out.append("[%s]" % name)
        if rect:
            for k, v in zip(("x", "y", "width", "height"), rect):
                out.append("%s=%d" % (k, v))
        out.extend("%s=%s" % kv for kv in extra)
        out.append("")
    return out


def settings_ini(text):
    lines = text.split("\n")
    start = next(i for i, l in enumerate(lines) if l.startswith("; Skin layout"))
    end = lines.index("[menu_display]")
    return "\n".join(lines[:start] + skin_sections() + lines[end:])


# ---- The test scene ------------------------------------------------------------------
# The element test paints the same: (normal, pressed, keyed, down, x, y) per button.
SCENE_BUTTONS = [(167, 106, False, False, "button1"), (171, 110, False, True, "button5"),
                 (228, 141, False, False, "dial"), (229, 143, False, True, "hangup"),
                 (150, 151, True, True, "g711u_button"), (156, 157, True, False, "gsm_button"),
                 (163, 162, True, True, "dnd_button"), (276, 121, False, False, "line1"),
                 (178, 122, False, True, "line2")]


def scene():
    cv = PICTURES[115].copy()

    def blit(pic, x, y, keyed):
        for j in range(pic.h):
            for i in range(pic.w):
                c = pic.get(i, j)
                if not (keyed and c == WHITE):
                    cv.set(x + i, y + j, c)

    for normal, pressed, keyed, down, section in SCENE_BUTTONS:
        x, y, _, _ = RECT[section]
        blit(PICTURES[pressed if down else normal], x, y, keyed)
    # Microphone meter 0..3000 at level 900 (3 LEDs), triangle at 1500.
    for rid, n in zip([251, 252, 253], range(3)):
        x, y, _, _ = RECT["microphone_led_%d" % (n + 1)]
        blit(PICTURES[rid], x, y, False)
    ax, ay, aw, ah = RECT["microphone_meter_area"]
    tx, _, _, _ = RECT["microphone_meter_triangle"]
    blit(PICTURES[137], tx, ay + (3000 - 1500) * ah // 3000 - 4, False)
    # Sliders 1..200: microphone at 100, speaker at 200.
    for area, knob, rid, value in (("microphone_area", "microphone_knob", 272, 100),
                                   ("speaker_area", "speaker_knob", 273, 200)):
        x, y, w, h = RECT[area]
        kw = RECT[knob][2]
        blit(PICTURES[rid], x + (w - kw) * (value - 1) // 199, y, False)
    return cv


# The running phone at rest, as the window test configures it: the orange
# overlay, three lines, the default codecs on, dial and hang-up as the idle
# phone shows them; everything not listed is hidden.
IDLE_BUTTONS = {"menu": 241, "logo": 335, "hyperlink": 185, "question": 190, "minimize": 189, "close": 188,
                "line1": 179, "line2": 178, "line3": 177, "address": 275, "button1": 167, "button2": 168,
                "button3": 169, "button4": 170, "button5": 171, "button6": 172, "button7": 173, "button8": 174,
                "button9": 175, "button_star": 165, "button0": 166, "button_hash": 176, "dial": 228,
                "hangup": 142, "mute": 180, "transfer": 182, "conference": 181, "g711u_button": 151, "g711a_button": 148, "gsm_button": 157,
                "ilbc_button": 213, "speex_button": 211, "clear": 184, "microphone_button": 187}
IDLE_SLIDERS = {"microphone": 60, "speaker": 150}
DONT_CARE = (255, 0, 255)


def idle_window():
    cv = PICTURES[338].copy()

    def blit(pic, x, y, keyed):
        for j in range(pic.h):
            for i in range(pic.w):
                c = pic.get(i, j)
                if not (keyed and c == WHITE):
                    cv.set(x + i, y + j, c)

    for section, rid in IDLE_BUTTONS.items():
        x, y, _, _ = RECT[section]
        blit(PICTURES[rid], x, y, IMAGES[rid][1][3])
    for name, rid in (("microphone", 272), ("speaker", 273)):
        x, y, w, h = RECT[name + "_area"]
        kw = RECT[name + "_knob"][2]
        blit(PICTURES[rid], x + (w - kw) * (IDLE_SLIDERS[name] - 1) // 199, y, False)
    for section in ("message_window", "last_dialed"):
        x, y, w, h = RECT[section]
        cv.rect(x, y, w, h, DONT_CARE)
    shape = PICTURES[201]
    for j in range(H):
        for i in range(W):
            if shape.get(i, j) == WHITE:
                cv.set(i, j, DONT_CARE)
    return cv


def png(cv):
    import struct
    import zlib
    raw = b"".join(b"\0" + bytes(v for c in row for v in c) for row in cv.px)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", cv.w, cv.h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    check = "--check" in sys.argv[1:]
    with open(SETTINGS_INI, encoding="utf-8") as f:
        ini = f.read()
    wanted = {IMAGES_INC: images_inc(), SETTINGS_INI: settings_ini(ini)}
    wanted = {path: text.encode("utf-8") for path, text in wanted.items()}
    wanted[SCENE_PNG] = png(scene())
    wanted[IDLE_PNG] = png(idle_window())
    differ = False
    for path, data in wanted.items():
        try:
            with open(path, "rb") as f:
                old = f.read()
        except OSError:
            old = None
        if old == data:
            continue
        if check:
            print("differs: %s" % os.path.relpath(path, ROOT))
            differ = True
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
