"""The process's spine over real pipes: start-up, the line format, the input
loop's handling of good and bad lines, the dispatcher's answers and the end."""

import unittest

from ear import EarProcess


def error_line(message):
    """The exact bytes of a "cmd" error line for `message` (bytes, already
    escaped as the writer escapes it)."""
    return b'{"ev":"error","message":' + b'"' + message + b'","where":"cmd"}'


STOPPED = b'{"ev":"stopped","seconds":0}'


class StartAndEnd(unittest.TestCase):
    def test_empty_input_writes_hello_and_exits_zero(self):
        with EarProcess() as ear:
            ear.close_stdin()
            ear.hello()
            self.assertEqual(ear.finish(), [])

    def test_quit_ends_at_once(self):
        with EarProcess() as ear:
            ear.hello()
            ear.send_raw(b'{"cmd":"quit"}\n')
            self.assertEqual(ear.wait_exit(), 0)  # stdin still open
            self.assertEqual(ear.finish(), [])

    def test_last_line_without_line_feed_is_handled_before_the_end(self):
        with EarProcess() as ear:
            ear.hello()
            ear.send_raw(b'{"cmd":"stop"}')
            self.assertEqual(ear.finish(), [STOPPED])

    def test_parent_closing_stdout_does_not_end_the_process(self):
        with EarProcess(capture_stdout=False) as ear:
            ear.close_stdout()
            for _ in range(200):
                ear.send_raw(b'{"cmd":"stop"}\nnot json\n')
            # Still alive: it reads on and ends only at the end of input.
            self.assertIsNone(ear.proc.poll())
            ear.finish()


class Lines(unittest.TestCase):
    """Each line is sent and its answer awaited before the next, so the
    answers come in order even though errors for non-commands are written by
    the reader and command answers by the dispatcher."""

    def run_cases(self, cases):
        with EarProcess() as ear:
            ear.hello()
            for sent, expected in cases:
                with self.subTest(sent=sent[:60]):
                    ear.send_raw(sent)
                    self.assertEqual(ear.read_line(), expected)
            self.assertEqual(ear.finish(), [])

    def test_byte_exact_answers(self):
        self.run_cases([
            (b"hello\n", b'{"ev":"error","message":"not a command: hello","where":"cmd"}'),
            (b'{"cmd":"List"}\n', error_line(b"unknown command List")),
            (b'{"cmd":""}\n', error_line(b"unknown command ")),
            (b'{"cmd":"a/\xe2\x86\x92"}\n', error_line(b"unknown command a\\/\xe2\x86\x92")),
            (b'{"cmd":"stop"}\n', STOPPED),
            (b'{"cmd":"stop"}\r\n', STOPPED),
            (b'  {"cmd":"stop"}\t \n', STOPPED),
            (b'\xc2\xa0{"cmd":"stop"}\xe3\x80\x80\n', STOPPED),
            (b' \t \n\n\r\n{"cmd":"stop"}\n', STOPPED),  # blank lines: no output
            (b'{"cmd":"stop"}\x0c\n', error_line(b'not a command: {\\"cmd\\":\\"stop\\"}\\f')),
            (b'{"cmd":"stop"}\xc2\x85\n', error_line(b'not a command: {\\"cmd\\":\\"stop\\"}\xc2\x85')),
            (b'["cmd","stop"]\n', error_line(b'not a command: [\\"cmd\\",\\"stop\\"]')),
        ])

    def test_bad_input(self):
        deep = b"[" * 100000 + b"]" * 100000
        self.run_cases([
            (b"\xff\xfe{\n", error_line(b"not a command: \xef\xbf\xbd\xef\xbf\xbd{")),
            (b'{"cmd":"st\xffop"}\n', error_line(b"unknown command st\xef\xbf\xbdop")),
            (b'{"cmd":"stop"}\x00\n', error_line(b'not a command: {\\"cmd\\":\\"stop\\"}\\u0000')),
            (b'\x00\x00\n', error_line(b"not a command: \\u0000\\u0000")),
            (b'{"cmd":"stop","x":1e999999}\n', error_line(b'not a command: {\\"cmd\\":\\"stop\\",\\"x\\":1e999999}')),
            (b'{"cmd":"stop","x":1e-999999}\n', STOPPED),
            (deep + b"\n", error_line(b"not a command: " + b"[" * 80)),
            (b'{"cmd":"stop","x":' + deep + b"}\n", error_line(b'not a command: {\\"cmd\\":\\"stop\\",\\"x\\":' + b"[" * 62)),
            (b"x" * 10_000_000 + b"\n", error_line(b"not a command: " + b"x" * 80)),
            # A line is kept up to 1 MiB: a command within it is served, a
            # longer one is answered once and the next line is read as usual.
            (b'{"cmd":"stop","pad":"' + b"y" * 1_000_000 + b'"}\n', STOPPED),
            (b'{"cmd":"stop","pad":"' + b"y" * 10_000_000 + b'"}\n',
             error_line(b'not a command: {\\"cmd\\":\\"stop\\",\\"pad\\":\\"' + b"y" * 59)),
            (b'{"cmd":"stop"}\n', STOPPED),
        ])

    def test_message_cut_at_80_user_perceived_characters(self):
        accent = "e\u0301".encode()
        self.run_cases([
            (b"0123456789" * 10 + b"\n", error_line(b"not a command: " + (b"0123456789" * 8))),
            (b"x" * 79 + accent + b"zz\n", error_line(b"not a command: " + b"x" * 79 + accent)),
            ("\u2192".encode() * 90 + b"\n", error_line(b"not a command: " + "\u2192".encode() * 80)),
        ])


class Flood(unittest.TestCase):
    def test_ten_thousand_commands_are_all_answered(self):
        count = 10_000
        with EarProcess() as ear:
            ear.hello()
            block = b"".join(b'{"cmd":"stop"}\n' if i % 2 else b'{"cmd":"x%d"}\n' % i for i in range(count))
            # The harness drains stdout meanwhile, so the pipes cannot jam.
            ear.send_raw(block)
            lines = ear.finish()
            self.assertEqual(len(lines), count)
            self.assertEqual(lines.count(STOPPED), count // 2)
            unknown = sorted(int(l.split(b"unknown command x")[1].split(b'"')[0]) for l in lines if l != STOPPED)
            self.assertEqual(unknown, list(range(0, count, 2)))


if __name__ == "__main__":
    unittest.main()
