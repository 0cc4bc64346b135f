"""The demo's banner frame: every row as wide as the frame on a terminal,
whatever the script of the text (marks drawn on the letter before them take
no column, wide characters two)."""
import ctypes
import locale
import os
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import banner  # noqa: E402  (tools/banner.py)


def terminal_columns(text):
    """The columns the C library's wcswidth gives `text` in a UTF-8 locale:
    what a terminal draws, measured independently of banner.py."""
    locale.setlocale(locale.LC_CTYPE, "C.UTF-8")
    libc = ctypes.CDLL(None)
    libc.wcswidth.argtypes = [ctypes.c_wchar_p, ctypes.c_size_t]
    return libc.wcswidth(text, len(text))


class ColumnsTest(unittest.TestCase):
    def test_counts_columns_as_a_terminal_draws_them(self):
        rows = [
            ("plain", "Texts", 5),
            ("accent as a combining mark", "e\u0301te\u0301", 3),
            ("Devanagari vowel signs and anusvara", "भेजे जाएँ", 6),
            ("Devanagari spacing vowel sign", "जाना", 4),
            ("zero-width joiner", "a\u200db", 2),
            ("wide", "送信待ち", 8),
        ]
        for name, text, expected in rows:
            with self.subTest(name):
                self.assertEqual(banner.columns(text), expected)

    def test_every_row_of_a_banner_is_as_wide_as_the_frame(self):
        bodies = [
            "3 texts are waiting to go out. Tap if they don't send by themselves.",
            "5 संदेश भेजे जाने का इंतज़ार कर रहे हैं। अगर ये अपने आप न भेजे जाएँ, तो टैप करें।",
            "送信待ちのメッセージが3件あります。自動で送信されない場合はタップしてください。",
        ]
        for body in bodies:
            with self.subTest(body[:12]):
                rows = banner.banner({"title": "Texts", "body": body})
                widths = {terminal_columns(row) for row in rows}
                self.assertEqual(widths, {banner.INNER + 4}, rows)


if __name__ == "__main__":
    unittest.main()
