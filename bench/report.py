"""The table of figures: every ``RESULT <name> <value> <goal>`` line of the given files.

    python bench/report.py build/bench/*.txt
"""

from __future__ import annotations

import sys
from pathlib import Path


def met(value: float, goal: str) -> bool:
    bound = float(goal[2:])
    return value <= bound if goal.startswith("<=") else value >= bound


def main(paths: list[str]) -> int:
    rows = []
    for path in paths:
        for line in Path(path).read_text(encoding="utf-8").splitlines():
            parts = line.split()
            if len(parts) == 4 and parts[0] == "RESULT":
                _, name, value, goal = parts
                rows.append((name, value, goal, "yes" if met(float(value), goal) else "NO"))
    if not rows:
        print("no RESULT lines found", file=sys.stderr)
        return 1
    widths = [max(len(r[i]) for r in [("figure", "value", "goal", "met"), *rows]) for i in range(4)]
    print()
    for row in [("figure", "value", "goal", "met"), tuple("-" * w for w in widths), *rows]:
        print("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
