#!/usr/bin/env python3
"""The layer check's own test: runs scripts/check-layers.py on each fixture
tree here (<case>/src) and compares what it reports with <case>/expected
(empty: the tree passes). Also runs it on the real src/, which must pass.

  run.py            # every case
  run.py --update   # rewrites each expected file from the check's output
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "..", "scripts", "check-layers.py")


def check(root):
    run = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)
    return run.returncode, run.stderr


def main():
    update = "--update" in sys.argv[1:]
    failed = 0
    cases = sorted(d for d in os.listdir(HERE) if os.path.isdir(os.path.join(HERE, d, "src")))
    for case in cases:
        code, out = check(os.path.join(HERE, case, "src"))
        expected_file = os.path.join(HERE, case, "expected")
        if update:
            with open(expected_file, "w") as f:
                f.write(out)
            continue
        with open(expected_file) as f:
            expected = f.read()
        if out != expected or code != (1 if expected else 0):
            failed += 1
            print(f"FAIL {case} (status {code})\n--- expected\n{expected}--- reported\n{out}")
        else:
            print(f"ok   {case}")
    code, out = check(os.path.join(HERE, "..", "..", "src"))
    if code != 0:
        failed += 1
        print(f"FAIL src/ (status {code})\n{out}")
    else:
        print("ok   src/")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
