"""Shared fixtures for the end-to-end tests: locations of the installed programs and helpers to
start them with a throw-away configuration."""
import os
import pathlib
import socket

import pytest

PREFIX = pathlib.Path(os.environ.get("MAVLEN_PREFIX", "build/release/stage")).resolve()
SOURCE_DIR = pathlib.Path(os.environ.get("MAVLEN_SOURCE_DIR", pathlib.Path(__file__).parents[2]))


def binary(name: str) -> pathlib.Path:
    path = PREFIX / "bin" / name
    if not path.exists():
        pytest.fail(f"{path} is not installed; run the e2e_install test first")
    return path


@pytest.fixture
def agent_bin() -> pathlib.Path:
    return binary("mavlen-agent")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
