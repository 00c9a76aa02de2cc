#!/usr/bin/env python3
"""The operator's guide against the program: its key table, its exit statuses and its log table.

  guide_test.py SOURCE_DIR DRIVER

- Every configuration key the program reads (config::getString/getInt/getBool in sdk/, services/) has a
  row in the guide's key table, and every key of the table is one the program reads.
- The exit statuses of the guide's table are those the program's code can end with, and the
  driver, run here without brokers or platform, ends as the table says: --version (0, the
  version on standard output), --help and an unknown option (2), no configuration file (1),
  an empty driver id (2), an MQTT broker that refuses (1).
- Every message of the log table is text of the program (string literals, joined where the code
  joins them; numbers it fills in, such as 30s, count as filled in); where the source line that
  writes it names its logger and level, the table's stream and level are those; and the lines
  the runs above print go to the stream the table names.
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
from pathlib import Path

failures = []


def fail(text):
    failures.append(text)


source = Path(sys.argv[1]).resolve()
driver = Path(sys.argv[2]).resolve()
guide = (source / "docs" / "operator-guide.md").read_text(encoding="utf-8")
code_files = [p for d in ("sdk", "services") for p in (source / d).rglob("*")
              if p.suffix in (".cpp", ".hpp")]
code_files.append(source / "main.cpp")


def strip_comments(text):
    return "\n".join(re.sub(r"^\s*//.*$|\s+//.*$", "", line) for line in text.splitlines())


code = {p: strip_comments(p.read_text(encoding="utf-8")) for p in code_files}


def section_table(heading, first_column):
    """The rows (lists of cells) of the first table after a heading whose header starts so."""
    at = guide.find("\n" + heading + "\n")
    if at < 0:
        fail(f"guide: no heading {heading!r}")
        return []
    rows, inside = [], False
    for line in guide[at:].splitlines()[1:]:
        if line.startswith("| " + first_column + " |"):
            inside = True
            continue
        if inside:
            if not line.startswith("|"):
                break
            if line.startswith("|---"):
                continue
            rows.append([c.strip() for c in re.split(r"(?<!\\)\|", line.strip("|"))])
    if not rows:
        fail(f"guide: no table under {heading!r}")
    return rows


def ticked(cell):
    return re.findall(r"`([^`]+)`", cell)


# --- configuration keys ---------------------------------------------------------------------
read_keys = set()
for text in code.values():
    read_keys |= {k.lower() for k in re.findall(r'config::get(?:String|Int|Bool)\("([^"]+)"\)', text)}
if len(read_keys) < 10:
    fail(f"the code reads only {sorted(read_keys)}: this test no longer finds its keys")
table_keys = set()
for row in section_table("## Configuration", "Key"):
    for name in ticked(row[0]):
        table_keys.add(name.lower())
for key in sorted(read_keys - table_keys):
    fail(f"key table: the program reads {key}, the guide does not list it")
for key in sorted(table_keys - read_keys):
    fail(f"key table: the guide lists {key}, the program never reads it")

# The manual page's CONFIGURATION section names the same keys (its terms: lines of *key* only).
man = (source / "packaging" / "man" / "gb28181-driver.1.scd").read_text(encoding="utf-8")
man_config = man.split("\n# CONFIGURATION\n", 1)[-1].split("\n# ", 1)[0]
man_keys = set()
for line in man_config.splitlines():
    if re.fullmatch(r"(\*[A-Za-z][\w.]*\*(, )?)+(\+\+)?", line):
        man_keys |= {k.lower() for k in re.findall(r"\*([A-Za-z][\w.]*)\*", line)}
for key in sorted(table_keys - man_keys):
    fail(f"manual page: the guide's key table lists {key}, gb28181-driver.1.scd does not")
for key in sorted(man_keys - table_keys):
    fail(f"manual page: gb28181-driver.1.scd lists {key}, the guide's key table does not")

# --- exit statuses --------------------------------------------------------------------------
code_statuses = set()
for text in code.values():
    for pattern in (r"Failure\{(\d+),", r"exitCode = (\d+)", r"flushAndExit\((\d+)\)",
                    r"_Exit\((\d+)\)"):
        code_statuses |= {int(s) for s in re.findall(pattern, text)}
status_rows = {}
for row in section_table("## Exit statuses and restarts", "Status"):
    status_rows.setdefault(int(row[0]), []).append(row[1])
if set(status_rows) != code_statuses:
    fail(f"exit statuses: the guide lists {sorted(status_rows)}, "
         f"the code ends with {sorted(code_statuses)}")

# --- log table: messages, levels, streams ---------------------------------------------------
LEVELS = {"Error": "error", "Warn": "warning", "Info": "info", "Fatal": "fatal", "Debug": "debug"}
log_rows = []  # (messages, levels, stream)
for row in section_table("## Logs", "Message"):
    levels = {lv for lv in re.split(r"[/ ]", row[1]) if lv}
    log_rows.append((ticked(row[0]), levels, row[2]))

# The program's text: string literals, split where a format directive fills something in.
literal_parts = set()
for text in code.values():
    for lit in re.findall(r'"((?:[^"\\\n]|\\.)*)"', text):
        for part in re.split(r"%[-+ #0-9.]*[sdvqfx]", lit):
            part = part.replace("\\n", "").replace('\\"', '"')
            if part:
                literal_parts.add(part)
literal_blob = "\x00".join(literal_parts)

# What the guide writes for what the program fills in: …, <name>, [anything], a lone N or X.
PLACEHOLDER = re.compile(r"…|<[^>]*>|\[[^\]]*\]|(?<![A-Za-z])[NX](?![A-Za-z])")
FILLED = re.compile(r"\d+(?:ms|s)?")


def fragments(message):
    return [f for f in PLACEHOLDER.split(message) if f.strip()]


def covered(fragment):
    """The fragment is program text: pieces of literals (two characters at least) in a row,
    or numbers the program fills in between them."""
    n = len(fragment)
    ok = [False] * (n + 1)
    ok[0] = True
    for i in range(n):
        if not ok[i]:
            continue
        m = FILLED.match(fragment, i)
        if m and m.end() > i:
            ok[m.end()] = True
        for j in range(n, i + 1, -1):
            if not ok[j] and fragment[i:j] in literal_blob:
                ok[j] = True
    return ok[n]


def writers(fragment):
    """(level, stream) of each source line that writes a literal holding the fragment through
    a logger it names."""
    found = set()
    for text in code.values():
        for line in text.splitlines():
            if fragment not in line:
                continue
            level = re.search(r"\.(Error|Warn|Info|Fatal|Debug)f?\(", line)
            if not level:
                continue
            stream = "standard error" if "processLogger()" in line else "standard output"
            found.add((LEVELS[level.group(1)], stream))
    return found


for messages, levels, stream in log_rows:
    for message in messages:
        frags = fragments(message)
        if not frags:
            fail(f"log table: {message!r} names no text")
            continue
        for frag in frags:
            if not covered(frag.strip()):
                fail(f"log table: {message!r}: {frag.strip()!r} is not text of the program")
        longest = max((f.strip() for f in frags), key=len)
        for level, written_to in writers(longest):
            if level not in levels:
                fail(f"log table: {message!r} is written at {level}, "
                     f"the guide says {sorted(levels)}")
            if written_to != stream:
                fail(f"log table: {message!r} goes to {written_to}, the guide says {stream}")


def row_of(text):
    for messages, levels, stream in log_rows:
        if any(all(f.strip() in text for f in fragments(m)) for m in messages):
            return levels, stream
    return None


# --- the driver itself ----------------------------------------------------------------------
version = re.search(r"project\(gb28181-driver VERSION ([0-9.]+)",
                    (source / "CMakeLists.txt").read_text())
version = version.group(1) if version else "?"


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(args, config=None):
    with tempfile.TemporaryDirectory() as work:
        if config is not None:
            os.mkdir(os.path.join(work, "etc"))
            Path(work, "etc", "config.yaml").write_text(config)
        env = {k: v for k, v in os.environ.items() if "." not in k}
        p = subprocess.run([str(driver), *args], cwd=work, env=env, capture_output=True,
                           text=True, timeout=30)
        return p.returncode, p.stdout, p.stderr


cases = [
    # what, arguments, configuration, status, text of its row in the status table, a line
    # that must appear on standard error (its message's row must say so)
    ("--version", ["--version"], None, 0, "--version", None),
    ("--help", ["--help"], None, 2, "--help", None),
    ("an unknown option", ["--nope"], None, 2, "bad command line", None),
    ("no configuration file", [], None, 1, "读取配置,", "读取配置, "),
    ("an empty driver id", [], "driver:\n  name: n\n", 2, "驱动id或name不能为空",
     "驱动id或name不能为空"),
    ("an MQTT broker that refuses", [],
     f"driver:\n  id: d\n  name: n\nmqtt:\n  host: 127.0.0.1\n  port: {closed_port()}\n",
     1, "连接mqtt错误,", "连接mqtt错误, 消息队列连接错误,"),
]
for what, args, config, status, in_row, stderr_line in cases:
    got, out, err = run(args, config)
    if got != status:
        fail(f"{what}: the driver ended with {got}, the guide says {status}\n{err}")
    if not any(in_row in text for text in status_rows.get(status, [])):
        fail(f"exit statuses: the row of status {status} does not name {in_row!r}")
    if what == "--version" and (out != f"gb28181-driver v{version}\n" or err):
        fail(f"--version printed {out!r} (standard error {err!r}), not gb28181-driver v{version}")
    if what == "--help" and (out or "--version" not in err):
        fail(f"--help printed {out!r} on standard output, {err!r} on standard error")
    if stderr_line:
        if stderr_line not in err or stderr_line in out:
            fail(f"{what}: {stderr_line!r} not on standard error alone:\n{out}\n{err}")
        row = row_of(stderr_line)
        if not row:
            fail(f"log table: no row for {stderr_line!r}")
        elif row[1] != "standard error":
            fail(f"log table: {stderr_line!r} is on standard error, the guide says {row[1]}")
    # Lines of the process logger on standard error: each one the table lists says so.
    for line in err.splitlines():
        m = re.search(r'level=(\w+) msg="?(.*?)"?$', line)
        if not m:
            continue
        row = row_of(m.group(2))
        if row and (row[1] != "standard error" or m.group(1) not in row[0]):
            fail(f"log table: {line!r} is {m.group(1)} on standard error, the guide says {row}")

for f in failures:
    print("guide_test:", f, file=sys.stderr)
if failures:
    sys.exit(1)
print(f"guide_test: {len(read_keys)} keys, statuses {sorted(code_statuses)}, "
      f"{sum(len(m) for m, _, _ in log_rows)} log messages in step")
