# Every target sets up what it needs: a virtual environment per interpreter,
# the build tools, and the package built into it from this tree.
PYTHON ?= python3.12
VENV ?= .venv
BIN := $(VENV)/bin
# Build directory kept between runs so that rebuilding is incremental.
BUILD_DIR ?= build/$(notdir $(VENV))
export PATH := $(abspath $(BIN)):$(PATH)
PIP_INSTALL = $(BIN)/python -m pip install --quiet --disable-pip-version-check

.PHONY: demo test install clean

$(BIN)/python:
	$(PYTHON) -m venv $(VENV)
	$(PIP_INSTALL) --upgrade pip
	$(PIP_INSTALL) meson-python meson ninja

install: $(BIN)/python
	$(PIP_INSTALL) --no-build-isolation -Cbuild-dir=$(BUILD_DIR) '.[test]'

demo: install
	$(BIN)/python -P -m movrel.demo

test: install
	$(BIN)/python -P -m pytest

clean:
	rm -rf build .venv*
