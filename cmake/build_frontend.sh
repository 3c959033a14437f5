#!/usr/bin/env bash
# Builds the web front end and places it in a build folder:
#   build_frontend.sh <frontend source folder> <destination dist folder>
# npm ci runs only when node_modules is missing or older than package-lock.json. A lock keeps two
# build folders from running npm in the same source tree at once.
set -euo pipefail
src=$1
dest=$2
cd "$src"
exec 9>"$src/.build.lock"
flock 9
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
npm run --silent build
mkdir -p "$(dirname "$dest")"
rm -rf "$dest.tmp"
cp -r dist "$dest.tmp"
rm -rf "$dest"
mv "$dest.tmp" "$dest"
