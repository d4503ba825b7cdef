"""The script suite: shell scripts with their fixtures and expected results,
run the same way by the hosted shell (Tests/Suite/RunHosted.py) and by
Shell.efi under U-Boot in QEMU (Tests/UBoot/Suite.py). Both runners build
the same disk, start the shell on it, and compare what it printed and what
it left on the disk with the same expectations.

A suite is a directory Tests/Suite/<Name>/ holding

    run.nsh      the script; it runs with \\suite\\<Name>\\ of FS0: as its
                 current directory and echo off
    restart.nsh  (optional) run after the machine restarted: the second boot,
                 or the second hosted run on the same disk and variable store
    files/       (optional) fixtures, copied into \\suite\\<Name>\\ first
    expect       the expected results

The disk is a GPT with two partitions: the EFI system partition (FAT32,
FS0:) holding EFI\\BOOT\\BOOTX64.EFI, the suites and startup.nsh; and a
small FAT12 volume labelled SMALL (FS1:) that a file leaves almost full.

The first start runs \\startup.nsh (written here), which runs every suite's
run.nsh between marker lines; before the next start the runner replaces it
by \\EFI\\BOOT\\startup.nsh, which runs every restart.nsh.

`expect` is a few sections, each opened by a line "--- <name>"; the lines
before the first section say what the suite checks. A section may hold for
one platform only ("hosted" or "uboot"): its header then names the platform
last and says why after a colon, and on that platform it takes the place of
the common section of the same name (and path). A difference between the
platforms is stated this way or by a value (below), never by loose matching.

    --- console                   what run.nsh prints
    --- restart                   what restart.nsh prints
    --- boot                      what the first start prints before the
                                  suites (banner, mapping table)
    --- reboot                    the same for the start after the restart
    --- start ARGS                the shell started with ARGS before the
                                  suites run; what it prints, then a line
                                  "returned N" with its status (N without
                                  the error bit); no platform form
    --- file PATH ucs2|ascii      file PATH (below the suite's directory)
                                  holds exactly this text, UCS-2 with a
                                  byte-order mark or 8-bit; every line end
                                  of the section is CR LF in the file; a
                                  body "<missing>" says there is no such file
    --- bytes PATH                file PATH holds these bytes (hexadecimal,
                                  blanks and line ends ignored; "<missing>")
    --- tree                      every file and directory below the suite's
                                  directory after the run, one a line,
                                  directories ending in "\\"
    --- variable NAME             after the first start the platform's store
                                  of non-volatile variables (U-Boot:
                                  \\ubootefi.var on the ESP; hosted: the
                                  --var-store file) holds a variable NAME
    --- needs IMAGE               the suite runs the built UEFI image IMAGE,
                                  which is put at the ESP's root; without it
                                  the suite is left out
    --- values PLATFORM: WHY      lines "NAME = TEXT": {NAME} in the
                                  expected texts stands for TEXT there
                                  (TEXT in double quotes keeps its blanks);
                                  Tests/Suite/values holds those of every
                                  suite
    --- mask [PLATFORM]: WHY      regular expressions, one a line: in what
                                  the shell printed, the text of every group
                                  (or the whole match without groups)
                                  becomes "*" before the comparison, for
                                  values no run can fix (times)

A section whose last line is a single backslash ends without a newline.
Console text is compared as lines: carriage returns are dropped, terminal
control sequences removed, and a cursor move to the first column of a row
or a cleared screen ends a line that holds text, as the hosted shell's
plain console does.
"""
import difflib
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PLATFORMS = ("hosted", "uboot")
PLATFORM_SECTIONS = ("console", "restart", "boot", "reboot")

ESP_KIB = 40000
SMALL_KIB = 1024
SMALL_FREE = 16 * 1024  # bytes left free on the small volume
MARK = "===="
MISSING = "<missing>\n"  # the body of a file section whose file must not be there


class SuiteError(Exception):
    pass


def body_text(lines):
    if lines and lines[-1] in ("\\\n", "\\"):
        text = "".join(lines[:-1])
        return text[:-1] if text.endswith("\n") else text
    return "".join(lines)


class Suite:
    def __init__(self, directory, expect="expect", script="run.nsh"):
        self.dir = directory
        self.name = os.path.basename(directory)
        self.script = script and os.path.join(directory, script)
        restart = os.path.join(directory, "restart.nsh")
        self.restart = restart if os.path.exists(restart) else None
        files = os.path.join(directory, "files")
        self.files = files if os.path.isdir(files) else None
        self.sections = {}  # (kind, key) -> {platform or None: body}
        self.starts = []  # (arguments, text)
        self.variables = []
        self.needs = []  # built UEFI images the suite runs
        self.values = {p: {} for p in PLATFORMS}
        self.masks = []  # (platform or None, regular expression)
        self.parse(os.path.join(directory, expect))
        if self.script and not os.path.exists(self.script):
            raise SuiteError("%s: no run.nsh" % self.name)

    def parse(self, path):
        sections = []
        with open(path, encoding="utf-8") as f:
            for line in f:
                if line.startswith("--- "):
                    sections.append([line[4:].rstrip("\n"), []])
                elif sections:
                    sections[-1][1].append(line)
        for header, lines in sections:
            self.section("%s: --- %s" % (path, header), header, body_text(lines))

    def section(self, where, header, body):
        if header.split()[:1] == ["start"]:
            self.starts.append((header[len("start"):].strip(), body))
            return
        name, colon, reason = header.partition(":")
        kind, words = (name.split() + [""])[0], name.split()[1:]
        platform = words.pop() if words and words[-1] in PLATFORMS else None
        if (platform is not None or kind in ("values", "mask")) and not (colon and reason.strip()):
            raise SuiteError("%s: say after a colon why %s" % (
                where, "the text varies" if kind == "mask" else "this platform differs"))
        if kind in PLATFORM_SECTIONS + ("tree",) and not words:
            self.add(where, (kind, None), platform, body)
        elif kind == "file" and len(words) == 2 and words[1] in ("ucs2", "ascii"):
            self.add(where, ("file", words[0]), platform, (words[1], body))
        elif kind == "bytes" and len(words) == 1:
            self.add(where, ("bytes", words[0]), platform, "".join(body.split()).lower())
        elif kind == "needs" and len(words) == 1 and platform is None:
            self.needs.append(words[0])
        elif kind == "variable" and len(words) == 1 and platform is None:
            self.variables.append(words[0])
        elif kind == "values" and platform is not None and not words:
            for line in body.splitlines():
                if line.strip():
                    key, eq, value = line.partition("=")
                    if not eq:
                        raise SuiteError("%s: write NAME = TEXT" % where)
                    value = value.strip()
                    if len(value) > 1 and value[0] == value[-1] == '"':
                        value = value[1:-1]  # quotes keep the blanks at either end
                    self.values[platform][key.strip()] = value
        elif kind == "mask" and not words:
            self.masks += [(platform, re.compile(line, re.M)) for line in body.splitlines() if line.strip()]
        else:
            raise SuiteError("%s: not a section this format knows" % where)

    def add(self, where, key, platform, body):
        bodies = self.sections.setdefault(key, {})
        if platform in bodies:
            raise SuiteError("%s: given twice" % where)
        bodies[platform] = body

    def substitute(self, text, platform):
        for key, value in self.values[platform].items():
            text = text.replace("{%s}" % key, value)
        return text

    def expected(self, kind, platform, key=None):
        """A section's body on a platform (its own variant, or the common
        one), values substituted; None when there is neither."""
        bodies = self.sections.get((kind, key), {})
        body = bodies.get(platform, bodies.get(None))
        if body is None:
            return None
        if isinstance(body, tuple):
            return body[0], self.substitute(body[1], platform)
        return self.substitute(body, platform)

    def checked_paths(self, kind):
        return sorted(key for (k, key) in self.sections if k == kind)

    def masked(self, text, platform):
        for only, mask in self.masks:
            if only in (None, platform):
                text = mask.sub(masked_match, text)
        return text


def masked_match(match):
    if not match.re.groups:
        return "*"
    text, start, pieces, at = match.group(0), match.start(), [], 0
    for group in range(1, match.re.groups + 1):
        if match.start(group) < 0:
            continue
        pieces.append(text[at:match.start(group) - start] + "*")
        at = match.end(group) - start
    return "".join(pieces) + text[at:]


def load_suites(images, root=HERE, only=None):
    """Every suite (or those named), with the values every suite shares
    (Tests/Suite/values, sections "values PLATFORM: WHY") beneath their own;
    a suite needing an image not in the directory images is left out (and
    named in the second list)."""
    shared = Suite(root, expect="values", script=None)
    suites, left_out = [], []
    for name in sorted(os.listdir(root)):
        directory = os.path.join(root, name)
        if os.path.isdir(directory) and os.path.exists(os.path.join(directory, "expect")):
            if only is None or name in only:
                suite = Suite(directory)
                if not all(os.path.exists(os.path.join(images, n)) for n in suite.needs):
                    left_out.append("%s (needs %s)" % (name, ", ".join(suite.needs)))
                    continue
                for platform in PLATFORMS:
                    suite.values[platform] = dict(shared.values[platform], **suite.values[platform])
                suites.append(suite)
    return suites, left_out


# --- The disk -------------------------------------------------------------

def tools_missing():
    needed = ["mkfs.fat", "mcopy", "mmd", "mdir", "mdel"]
    return [t for t in needed if shutil.which(t) is None]


def run(command, **kw):
    return subprocess.run(command, check=True, capture_output=True, **kw)


def first_startup(suites):
    lines = ["@echo -off",
             "# Written by the suite runner: every suite of this disk, each between marker lines.",
             "fs0:"]
    for s in suites:
        lines += ["@echo -off", "cd \\suite\\%s" % s.name, "echo %s suite %s" % (MARK, s.name), "run.nsh",
                  "echo %s end %s" % (MARK, s.name)]
    lines += ["echo %s done" % MARK, "exit"]
    return "\r\n".join(lines) + "\r\n"


def second_startup(suites):
    lines = ["@echo -off",
             "# Written by the suite runner for the start after the restart: every suite's restart.nsh.",
             "fs0:"]
    for s in suites:
        if s.restart:
            lines += ["@echo -off", "cd \\suite\\%s" % s.name, "echo %s restart %s" % (MARK, s.name),
                      "restart.nsh", "echo %s end %s" % (MARK, s.name)]
    lines += ["echo %s done" % MARK, "exit"]
    return "\r\n".join(lines) + "\r\n"


class Disk:
    """The suite's GPT disk image; mtools reaches its volumes."""

    def __init__(self, work, shell_efi, suites, images):
        self.work = work
        self.path = os.path.join(work, "disk.img")
        esp = os.path.join(work, "esp.img")
        small = os.path.join(work, "small.img")
        run(["mkfs.fat", "-F", "32", "-n", "SUITE", "-C", esp, str(ESP_KIB)])
        run(["mkfs.fat", "-F", "12", "-n", "SMALL", "-C", small, str(SMALL_KIB)])
        for d in ("EFI", "EFI/BOOT", "suite"):
            run(["mmd", "-i", esp, "::/" + d])
        run(["mcopy", "-i", esp, shell_efi, "::/EFI/BOOT/BOOTX64.EFI"])
        for name in sorted(set(n for s in suites for n in s.needs)):
            run(["mcopy", "-o", "-i", esp, os.path.join(images, name), "::/" + name])
        self.put_text(esp, "startup.nsh", first_startup(suites))
        for s in suites:
            target = "::/suite/" + s.name
            run(["mmd", "-i", esp, target])
            run(["mcopy", "-i", esp, s.script, target + "/run.nsh"])
            if s.restart:
                run(["mcopy", "-i", esp, s.restart, target + "/restart.nsh"])
            if s.files:
                entries = [os.path.join(s.files, e) for e in sorted(os.listdir(s.files))]
                run(["mcopy", "-s", "-i", esp] + entries + [target + "/"])
        self.fill(small)
        out = run([sys.executable, os.path.join(HERE, "..", "..", "Tools", "MakeDisk.py"), self.path, esp, small,
                   "--esp", "--seed", "1", "--offsets"], text=True).stdout.split()
        self.offsets = [int(o) for o in out]
        os.unlink(esp)
        os.unlink(small)

    def fill(self, image):
        free = free_bytes(image)
        filler = os.path.join(self.work, "filler.bin")
        with open(filler, "wb") as f:
            f.write(b"\xA5" * max(0, free - SMALL_FREE))
        run(["mcopy", "-i", image, filler, "::/filler.bin"])
        os.unlink(filler)

    def put_text(self, image, target, text):
        source = os.path.join(self.work, "put.txt")
        with open(source, "w", newline="") as f:
            f.write(text)
        run(["mcopy", "-o", "-i", image, source, "::/" + target])
        os.unlink(source)

    def esp(self):
        return "%s@@%d" % (self.path, self.offsets[0])

    def prepare_restart(self, suites):
        """The next start runs the restart scripts from the image's directory."""
        run(["mdel", "-i", self.esp(), "::/startup.nsh"])
        self.put_text(self.esp(), "EFI/BOOT/startup.nsh", second_startup(suites))

    def read_suites(self, target):
        """Copies \\suite of the ESP to the host directory target."""
        if os.path.exists(target):
            shutil.rmtree(target)
        os.makedirs(target)
        run(["mcopy", "-s", "-n", "-i", self.esp(), "::/suite", target + "/"])
        return os.path.join(target, "suite")

    def read_file(self, path):
        out = os.path.join(self.work, "read.bin")
        result = subprocess.run(["mcopy", "-o", "-n", "-i", self.esp(), "::/" + path, out], capture_output=True)
        if result.returncode != 0:
            return None
        with open(out, "rb") as f:
            data = f.read()
        os.unlink(out)
        return data


def free_bytes(image):
    listing = run(["mdir", "-i", image, "::/"], text=True).stdout
    m = re.search(r"([\d ]+) bytes free", listing)
    return int(m.group(1).replace(" ", "")) if m else 0


# --- Console text -----------------------------------------------------------

CONTROL = re.compile(r"\x1b\[([0-9;?]*)([A-Za-z])|\x1b[78]|\r|\n")


def console_lines(raw):
    """Serial or plain console output as lines (see the module's description)."""
    text = raw.decode("utf-8", errors="replace") if isinstance(raw, bytes) else raw
    out, has_text, at = [], False, 0
    for m in CONTROL.finditer(text):
        if m.start() > at:
            out.append(text[at:m.start()])
            has_text = True
        at = m.end()
        token = m.group(0)
        if token == "\n":
            out.append("\n")
            has_text = False
        elif m.group(2) in ("H", "f", "J"):
            params = m.group(1)
            first_column = m.group(2) == "J" or params == "" or params.split(";")[-1] in ("", "1")
            if has_text and first_column and (m.group(2) != "J" or params == "2"):
                out.append("\n")
                has_text = False
    out.append(text[at:])
    return "".join(out)


def split_console(text, kind):
    """The text before the first marker, and each suite's text by name."""
    pieces = {}
    pattern = re.compile(r"^%s (%s|end|done) ?(\S*)\n" % (MARK, kind), re.M)
    first = pattern.search(text)
    prelude = text[:first.start()] if first else text
    current, start = None, None
    for m in pattern.finditer(text):
        if m.group(1) == kind:
            current, start = m.group(2), m.end()
        elif m.group(1) == "end" and current == m.group(2):
            pieces[current] = text[start:m.start()]
            current = None
    return prelude, pieces, current


# --- Comparison -------------------------------------------------------------

def diff(what, expected, actual):
    lines = ["%s differs:" % what]
    lines += [l.rstrip("\n") for l in difflib.unified_diff(expected.splitlines(True), actual.splitlines(True),
                                                             "expected", "actual")]
    return "\n".join(lines)


# Where the runners write what each run printed (--actual DIR), for writing
# a new suite's expectations.
actual_dir = None


def keep_actual(name, platform, kind, text):
    if actual_dir:
        os.makedirs(actual_dir, exist_ok=True)
        with open(os.path.join(actual_dir, "%s.%s.%s" % (name, kind, platform)), "w") as f:
            f.write(text)


def compare_text(suite, what, kind, platform, actual, failures, keep=True):
    actual = suite.masked(actual, platform)
    if keep:
        keep_actual(suite.name, platform, kind, actual)
    expected = suite.expected(kind, platform)
    if expected is None:
        return
    if actual != expected:
        failures.append(diff("%s: %s" % (suite.name, what), expected, actual))


def check_start(suite, platform, index, line, text, failures):
    """Compares the console of one "start" section's run."""
    keep_actual(suite.name, platform, "start%d" % (index + 1), text)
    expected = suite.substitute(suite.starts[index][1], platform)
    if text != expected:
        failures.append(diff("%s: start %s" % (suite.name, line), expected, text))


def tree_of(directory):
    entries = []
    for root, dirs, files in os.walk(directory):
        rel = os.path.relpath(root, directory)
        prefix = "" if rel == "." else rel.replace("/", "\\") + "\\"
        entries += [prefix + d + "\\" for d in dirs]
        entries += [prefix + f for f in files]
    return "".join(e + "\n" for e in sorted(entries, key=str.lower))


def check_files(suite, platform, suite_dir, failures):
    """Compares what the run left in the suite's directory (a host copy)."""
    def content(path):
        target = os.path.join(suite_dir, *path.split("\\"))
        return open(target, "rb").read() if os.path.isfile(target) else None

    for path in suite.checked_paths("bytes"):
        expected = suite.expected("bytes", platform, path)
        data = content(path)
        actual = "<missing>" if data is None else data.hex()
        if actual != expected:
            failures.append(diff("%s: bytes of %s" % (suite.name, path), expected, actual))
    for path in suite.checked_paths("file"):
        encoding, text = suite.expected("file", platform, path)
        data = content(path)
        if text == MISSING:
            if data is not None:
                failures.append("%s: there is a file %s" % (suite.name, path))
            continue
        text = text.replace("\n", "\r\n")
        want = b"\xff\xfe" + text.encode("utf-16-le") if encoding == "ucs2" else text.encode("latin-1")
        if data != want:
            shown = "<missing>\n" if data is None else readable(data)
            failures.append(diff("%s: file %s (%s)" % (suite.name, path, encoding), readable(want), shown))
    tree = suite.expected("tree", platform)
    if tree is not None:
        actual = tree_of(suite_dir) if os.path.isdir(suite_dir) else "<missing>\n"
        keep_actual(suite.name, platform, "tree", actual)
        if actual != tree:
            failures.append(diff("%s: files below \\suite\\%s" % (suite.name, suite.name), tree, actual))


def check_store(suites, store, where, failures):
    """Every variable the suites name is in the non-volatile store's bytes."""
    for s in suites:
        for name in s.variables:
            if store is None:
                failures.append("%s: there is no %s" % (s.name, where))
            elif (name + "\0").encode("utf-16-le") not in store:
                failures.append("%s: no variable %s in %s" % (s.name, name, where))


def readable(data):
    """File bytes as text for a difference: the encoding named, line ends shown."""
    if data.startswith(b"\xff\xfe") and len(data) % 2 == 0:
        head, text = "[ucs2]\n", data[2:].decode("utf-16-le", errors="replace")
    else:
        head, text = "[8-bit]\n", data.decode("latin-1")
    return head + text.replace("\r\n", "\n").replace("\r", "<CR>")


def check_run(suites, platform, console, kind, failures):
    """Compares each suite's console text from one start."""
    prelude, pieces, unfinished = split_console(console, kind)
    for s in suites:
        if kind == "restart" and not s.restart:
            continue
        if s.name not in pieces:
            state = "started but never finished" if unfinished == s.name else "never ran"
            failures.append("%s: %s.nsh %s" % (s.name, "run" if kind == "suite" else "restart", state))
            continue
        compare_text(s, "%s output" % ("console" if kind == "suite" else "restart"),
                     "console" if kind == "suite" else "restart", platform, pieces[s.name], failures)
    section = "boot" if kind == "suite" else "reboot"
    keep_actual("shell", platform, section, prelude)
    for s in suites:
        compare_text(s, "start-up output", section, platform, prelude, failures, keep=False)
    if not re.search(r"^%s done$" % MARK, console, re.M):
        failures.append("the start did not reach the end of startup.nsh")


def report(failures, figures):
    for line in figures:
        print(line)
    for failure in failures:
        print(failure)
    return 1 if failures else 0
