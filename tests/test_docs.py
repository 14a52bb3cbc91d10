"""The examples of README.md, CONTRIBUTING.md, standins/README.md and
docs/*.md run as written.

Every Python block runs in a fresh interpreter against the installed package,
from an empty working directory of its own, with no database path in the
environment: what a reader who copies it gets. A block that is not meant to
run says so on the line before its fence, as
``<!-- not run: the reason -->``; a Python block that neither runs nor says
so fails here, and so does a fence that names no language (it could be
Python that nothing runs) or a marker that stands before no Python block.
"""

import os
import pathlib
import re
import shlex
import subprocess
import sys
from dataclasses import dataclass

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCUMENTS = [ROOT / "README.md", ROOT / "CONTRIBUTING.md", ROOT / "standins" / "README.md",
             *sorted((ROOT / "docs").glob("*.md"))]
PYTHON = {"python", "py", "python3"}
NOT_RUN = re.compile(r"<!--\s*not run:\s*(.*?)\s*-->")
FENCE = re.compile(r"^(?P<indent>\s*)(?P<fence>`{3,}|~{3,})\s*(?P<info>.*)$")
# What the examples must not inherit: a database path of the caller's, or
# modules from elsewhere.
DROPPED = ("MOVREL_SQLITE_PATH", "PYTHONPATH", "PYTHONSTARTUP", "PYTHONHOME")


@dataclass
class Block:
    document: pathlib.Path
    line: int  # of the opening fence, from 1
    language: str
    code: str
    marker: str | None  # the line before the fence, stripped

    @property
    def name(self):
        return f"{self.document.relative_to(ROOT)}:{self.line}"

    @property
    def not_run(self):
        found = NOT_RUN.fullmatch(self.marker or "")
        return found.group(1) if found else None


def blocks(document):
    """The fenced blocks of a Markdown file, in order."""
    lines = document.read_text().splitlines()
    found = []
    index = 0
    while index < len(lines):
        opening = FENCE.match(lines[index])
        if not opening:
            index += 1
            continue
        indent, fence = len(opening["indent"]), opening["fence"]
        body = []
        end = index + 1
        while end < len(lines):
            closing = FENCE.match(lines[end])
            if (closing and closing["fence"][0] == fence[0] and len(closing["fence"]) >= len(fence)
                    and not closing["info"]):
                break
            # A fence indented in a list item: its lines carry the same indent.
            line = lines[end]
            body.append(line[indent:] if line[:indent].strip() == "" else line.lstrip())
            end += 1
        else:
            raise AssertionError(f"{document.name}:{index + 1}: fence never closed")
        marker = lines[index - 1].strip() if index else None
        language = opening["info"].split()[0].lower() if opening["info"] else ""
        found.append(Block(document, index + 1, language, "\n".join(body) + "\n", marker))
        index = end + 1
    return found


ALL_BLOCKS = [block for document in DOCUMENTS for block in blocks(document)]
PYTHON_BLOCKS = [block for block in ALL_BLOCKS if block.language in PYTHON]


def markers(document):
    """(line, text) of every not-run marker in a document."""
    return [(number, line.strip()) for number, line in enumerate(document.read_text().splitlines(), 1)
            if NOT_RUN.search(line)]


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda d: str(d.relative_to(ROOT)))
def test_every_fence_names_its_language_and_every_marker_a_reason_and_a_python_block(document):
    found = blocks(document)
    marked = {block.line - 1 for block in found if block.language in PYTHON and block.not_run is not None}
    problems = [f"{block.name}: the fence names no language (Python that nothing would run?)"
                for block in found if not block.language]
    problems += [f"{document.name}:{number}: a not-run marker before no Python block: {text}"
                 for number, text in markers(document) if number not in marked]
    problems += [f"{block.name}: a not-run marker without a reason" for block in found
                 if block.language in PYTHON and block.not_run == ""]
    assert not problems, "\n".join(problems)


def test_the_readme_quick_start_is_among_the_examples_that_run():
    # Guards the reader of the blocks: a parser that found nothing would
    # leave every example unchecked and this file green.
    assert any(block.document.name == "README.md" and not block.not_run
               and "from movrel.lib.db import DB" in block.code and "schema.sql" in block.code
               for block in PYTHON_BLOCKS)


def fresh_environment(home):
    env = {key: value for key, value in os.environ.items() if key not in DROPPED}
    env["HOME"] = str(home)
    return env


@pytest.mark.parametrize("block", [b for b in PYTHON_BLOCKS if not b.not_run], ids=lambda b: b.name)
def test_python_example_runs_as_written(block, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    # Padded so that a traceback's line numbers are the document's own.
    script = tmp_path / f"{block.document.stem}.md.py"
    script.write_text("\n" * block.line + block.code)
    result = subprocess.run([sys.executable, "-P", str(script)], cwd=work, env=fresh_environment(tmp_path),
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, (
        f"{block.name} failed ({result.returncode}); line numbers are the document's\n"
        f"--- stdout\n{result.stdout}\n--- stderr\n{result.stderr}")
    left = sorted(path.name for path in work.iterdir())
    assert not left, f"{block.name} left files in the working directory: {left}"


# The pytest arguments that the documents' make commands pass (PYTEST_ARGS=...).
PYTEST_ARGS = [(block, match[1] if match[1] is not None else match[2])
               for block in ALL_BLOCKS if block.language == "sh"
               for match in re.finditer(r"""PYTEST_ARGS=(?:"([^"]*)"|'([^']*)')""", block.code)]


def test_the_documents_pass_pytest_arguments():
    # Guards the table below: a pattern that found none would check nothing.
    assert PYTEST_ARGS


@pytest.mark.parametrize("block, arguments", PYTEST_ARGS, ids=lambda value: getattr(value, "name", value))
def test_documented_pytest_arguments_are_accepted(block, arguments):
    # Collected only: pytest refuses a bad -k expression or option with a usage
    # error (exit status 4) before it runs anything; a file that skips itself
    # here (a debug build's) still has its arguments read.
    result = subprocess.run([sys.executable, "-P", "-m", "pytest", "--collect-only", "-q",
                             "-p", "no:cacheprovider", *shlex.split(arguments)],
                            cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert result.returncode != pytest.ExitCode.USAGE_ERROR, (
        f"{block.name}: pytest refuses PYTEST_ARGS={arguments!r}:\n{result.stdout}{result.stderr}")
