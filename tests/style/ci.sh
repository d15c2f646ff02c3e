#!/usr/bin/env bash
# Every tracked C and C++ file as the root .clang-format lays it out (Debian 12's clang-format).
set -euo pipefail
cd "$(dirname "$0")/../.."
# That version by name: another clang-format the machine may have lays some files out otherwise.
format=clang-format-14
bash scripts/setup.sh --only "$format"
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
"$format" --dry-run --Werror "${files[@]}"
echo "style: ${#files[@]} files formatted"
