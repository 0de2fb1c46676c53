"""What the package says of itself names the protocols it has: the helpers'
docstrings list every name of PROTOCOLS for their protocol argument, and the
distribution's summary and the package's docstring name every family."""
from __future__ import annotations

import importlib.util
import inspect
import re
from typing import List, Set

import pytest

import ktv32
from conftest import PKG_ROOT


def argument_text(function, argument: str) -> str:
    """The description of argument under the Args: of function's docstring,
    continuation lines joined."""
    lines = inspect.getdoc(function).splitlines()
    entry = re.compile(r"^    (\w+): ?(.*)$")
    text: List[str] = []
    inside = False
    for line in lines:
        m = entry.match(line)
        if m:
            inside = m.group(1) == argument
            if inside:
                text.append(m.group(2))
        elif inside and line.startswith("        "):
            text.append(line.strip())
        elif inside:
            break
    assert text, f"{function.__name__}'s docstring describes no {argument}"
    return " ".join(text)


def families() -> Set[str]:
    """XMODEM, YMODEM, ...: each protocol name up to its first '-'."""
    return {name.split("-")[0].upper() for name in ktv32.PROTOCOLS}


@pytest.mark.parametrize("function", [ktv32.send, ktv32.receive, ktv32.transfer], ids=lambda f: f.__name__)
def test_protocol_argument_lists_every_protocol(function) -> None:
    text = argument_text(function, "protocol")
    quoted = set(re.findall(r'"([a-z0-9-]+)"', text))
    assert quoted == set(ktv32.PROTOCOLS), text


def summary() -> str:
    found = importlib.util.spec_from_file_location("ktv32_build", PKG_ROOT / "_backend" / "ktv32_build.py")
    backend = importlib.util.module_from_spec(found)
    found.loader.exec_module(backend)
    m = re.search(r"^Summary: (.*)$", backend._metadata(), re.M)
    assert m, "the metadata has no Summary"
    return m.group(1)


@pytest.mark.parametrize(
    "what, text",
    [
        ("the distribution's summary", summary),
        ("the package docstring's first line", lambda: ktv32.__doc__.splitlines()[0]),
    ],
    ids=["summary", "docstring"],
)
def test_names_every_protocol_family(what, text) -> None:
    said = text()
    missing = sorted(f for f in families() if f not in said)
    assert not missing, f"{what} lacks {missing}: {said}"
