"""The manual page and the README's protocol section describe the same
protocol: the same commands with the same arguments, types and defaults, the
same events with the same fields, and example sessions whose events hold only
fields the manual names. The built page renders without a warning."""

import gzip
import json
import os
import re
import subprocess
import unittest

from ear import binary_path

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def read(*parts):
    with open(os.path.join(ROOT, *parts), encoding="utf-8") as f:
        return f.read()


def section(text, start, stop):
    """The lines of `text` from the heading `start` up to the next heading
    matching `stop`."""
    lines = text.splitlines()
    begin = lines.index(start)
    for end in range(begin + 1, len(lines)):
        if re.match(stop, lines[end]):
            return lines[begin + 1:end]
    return lines[begin + 1:]


def table_rows(lines):
    rows = []
    for line in lines:
        if line.startswith("|") and not re.match(r"\|\s*-", line):
            rows.append([cell.strip() for cell in line.strip().strip("|").split("|")])
    return rows[1:]  # without the header


def plain(text):
    """A cell or a manual phrase without markup and without a trailing
    parenthesis: `true` and *true* are both true."""
    text = re.sub(r"[`*]", "", text).strip()
    return re.sub(r"\s*\(.*\)$", "", text).strip()


def readme_commands():
    rows = table_rows(section(read("README.md"), "### Commands (standard input)", r"#"))
    commands, command = {}, None
    for name, argument, default, _ in rows:
        if name:
            command = plain(name)
            commands[command] = set()
        if argument:
            m = re.fullmatch(r"`(\w+)` \((\w+)\)", argument)
            if not m:
                raise AssertionError(f"README argument cell not understood: {argument!r}")
            commands[command].add((m[1], m[2], plain(default) or None))
    return commands


def readme_events():
    rows = table_rows(section(read("README.md"), "### Events (standard output)", r"#"))
    events = {}
    for name, keys, _ in rows:
        fields = set(re.findall(r"`(\w+)`", keys))
        for inner in re.findall(r"\{([^}]*)\}", keys):
            fields |= {f.strip() for f in inner.split(",")}
        events[plain(name)] = fields
    return events


def manual_blocks(heading):
    """Each `*name*` block of a manual section with its `- *field* (type...`
    items as (field, type, default-or-None)."""
    blocks, name = {}, None
    for line in section(read("doc", "ostrel-ear.1.scd"), heading, r"# "):
        m = re.fullmatch(r"\*(\w+)\*", line)
        if m:
            name = m[1]
            blocks[name] = set()
            continue
        m = re.match(r"\t- \*(\w+)\* \(([^)]*)\)", line)
        if m and name:
            kind, *rest = m[2].split(", ")
            default = next((plain(r[len("default "):]) for r in rest if r.startswith("default ")), None)
            blocks[name].add((m[1], kind, default))
    return blocks


class ManualAndReadme(unittest.TestCase):
    def test_the_same_commands_arguments_types_and_defaults(self):
        self.assertEqual(manual_blocks("# COMMANDS"), readme_commands())

    def test_the_same_events_and_fields(self):
        manual = {event: {f for f, _, _ in fields} for event, fields in manual_blocks("# EVENTS").items()}
        self.assertEqual(manual, readme_events())

    def test_example_events_hold_only_fields_the_manual_names(self):
        fields = {event: {f for f, _, _ in items} for event, items in manual_blocks("# EVENTS").items()}
        entry = fields["apps"] - {"apps"}
        examples = re.findall(r"^< (\{.*\})$", read("README.md") + read("doc", "ostrel-ear.1.scd"), re.M)
        self.assertGreater(len(examples), 10)
        for line in examples:
            with self.subTest(line=line[:60]):
                event = json.loads(line)
                self.assertLessEqual(set(event) - {"ev"}, fields[event["ev"]])
                for app in event.get("apps", []):
                    self.assertEqual(set(app), entry)

    def test_the_built_page_renders_without_warnings(self):
        page = os.path.join(os.path.dirname(binary_path()), "ostrel-ear.1.gz")
        with gzip.open(page, "rb") as f:
            roff = f.read()
        self.assertIn(b'.TH "ostrel-ear" "1"', roff)
        done = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=roff, capture_output=True)
        self.assertEqual((done.returncode, done.stderr), (0, b""))


if __name__ == "__main__":
    unittest.main()
