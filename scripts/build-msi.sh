#!/usr/bin/env bash
# Builds the Windows installer: the win64 and win32 preset builds, then one x64 MSI holding both
# with Debian's wixl (packaging/windows/tavik.wxs says where each file goes and why).
#
#   scripts/build-msi.sh [OUTPUT.msi]    default build/msi/tavik-<version>-x64.msi
#
# The hub and its service are in the package when the win64 build makes tavik-hub.exe.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --only cmake ninja-build mingw-w64 wixl msitools

product=(TavikD TavikE0 TavikE1 TavikE2 TavikE3)
build() {
    local preset=$1
    shift
    cmake --preset "$preset" >/dev/null
    local targets=("${product[@]}" "$@")
    # The hub where this tree has it: the package follows what the build made.
    if ninja -C "build/$preset" -t targets all 2>/dev/null | grep -q '^tavik-hub:'; then
        targets+=(tavik-hub)
    fi
    cmake --build --preset "$preset" --target "${targets[@]}"
}
build win64 tavik tavik-sim
build win32

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/win64/CMakeCache.txt)
[ -n "$version" ] || { echo "no project version in build/win64/CMakeCache.txt" >&2; exit 1; }
out=${1:-build/msi/tavik-$version-x64.msi}
with_hub=no
[ -f build/win64/bin/tavik-hub.exe ] && with_hub=yes

# wixl takes sources relative to the working directory; the notices are staged as text.
stage=build/msi/stage
rm -rf "$stage" && mkdir -p "$stage" "$(dirname "$out")"
cp debian/copyright "$stage/copyright.txt"
raw=$stage/tavik.msi
wixl -a x64 -D Version="$version" -D Win64Bin=build/win64/bin -D Win32Bin=build/win32/bin \
    -D DocDir="$stage" -D WithHub="$with_hub" -o "$raw" packaging/windows/tavik.wxs

# wixl has no Environment element: the tools' folder is added to the machine's PATH (appended,
# and only that part taken out again on uninstall) by the table and the two standard actions
# written here.
msibuild "$raw" \
    -q 'CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)' \
    -q "INSERT INTO \`Environment\` (\`Environment\`, \`Name\`, \`Value\`, \`Component_\`) VALUES ('ToolsPath', '=-*PATH', '[~];[BINDIR]', 'Cli')" \
    -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('RemoveEnvironmentStrings', 3300)" \
    -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('WriteEnvironmentStrings', 5200)"
mv "$raw" "$out"
echo "$out (version $version, hub: $with_hub)"
