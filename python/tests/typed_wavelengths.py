"""The table of typed wavelengths that every front-end but the window sends as the same
picometres (tests/support/typed_wavelengths.txt, read by dezectl's tests too)."""

import pathlib

TABLE = pathlib.Path(__file__).resolve().parents[2] / "tests" / "support" / "typed_wavelengths.txt"


def cases(kind: str) -> list:
    """(typed text, picometres) of the table's rows of this kind ("wl" or "step")."""
    rows = []
    for line in TABLE.read_text().splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[0] == kind:
            rows.append((fields[1], int(fields[2])))
    assert rows, f"no {kind} rows in {TABLE}"
    return rows
