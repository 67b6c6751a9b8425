"""Installs the test-only npm packages (axe-core) into the build directory with `npm ci` when
they are missing; the browser tests read them from there (ONDREL_AXE)."""
import os
import shutil
import subprocess
import sys

src, dest = sys.argv[1], sys.argv[2]
if os.path.exists(os.path.join(dest, "node_modules", "axe-core", "axe.min.js")):
    sys.exit(0)
if not shutil.which("npm"):
    print("SKIPPED: npm is not installed")
    sys.exit(77)
os.makedirs(dest, exist_ok=True)
for f in ("package.json", "package-lock.json"):
    shutil.copy(os.path.join(src, f), os.path.join(dest, f))
sys.exit(subprocess.call(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=dest))
