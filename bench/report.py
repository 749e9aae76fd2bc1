"""The table of figures: every ``RESULT <name> <value> <goal>`` line of the given files.

A goal is ``>=X`` or ``<=X``; ``info`` marks a figure shown for information, with no goal.

    python bench/report.py build/bench/*.txt
"""

from __future__ import annotations

import sys
from pathlib import Path


def met(value: float, goal: str) -> str:
    if goal == "info":
        return "-"
    if goal[:2] not in ("<=", ">="):
        raise ValueError(f"goal {goal!r} is neither <=X, >=X nor info")
    bound = float(goal[2:])
    return "yes" if (value <= bound if goal.startswith("<=") else value >= bound) else "NO"


def main(paths: list[str]) -> int:
    rows = []
    for path in paths:
        for line in Path(path).read_text(encoding="utf-8").splitlines():
            parts = line.split()
            if len(parts) == 4 and parts[0] == "RESULT":
                _, name, value, goal = parts
                rows.append((name, value, goal, met(float(value), goal)))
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
