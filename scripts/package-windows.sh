#!/usr/bin/env bash
# Makes the Windows installer and the portable archive in the project root:
#   tarnwick-agent-VERSION-windows-x64-setup.exe   (NSIS, 64-bit, Unicode; /S installs silently)
#   tarnwick-agent-VERSION-windows-x64.zip
# from the Windows build of scripts/test-windows.sh (build-windows/; made here
# when missing). Qt 6.4's qtbase has no deployment tool for this target, so
# the DLLs are found by following the programs' import tables.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

PACKAGES=(nsis zip binutils-mingw-w64-x86-64 qt6-translations-l10n)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then missing+=("$p"); fi
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

dir=build-windows
if [ ! -f "$dir/src/desktop/tarnwick-agent.exe" ] || [ ! -f "$dir/CMakeCache.txt" ]; then
  TARNWICK_WINDOWS_NO_TESTS=1 bash scripts/test-windows.sh
else
  cmake --build "$dir" -j "${TARNWICK_JOBS:-$(nproc)}" --target tarnwick-agent tarnwick-agent-cli
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
qt_prefix=$(sed -n 's/^TARNWICK_QT_PREFIX:PATH=//p' "$dir/CMakeCache.txt")
CXX_MINGW=x86_64-w64-mingw32-g++-posix
OBJDUMP=x86_64-w64-mingw32-objdump
STRIP=x86_64-w64-mingw32-strip
# Where the DLLs the programs import may come from; anything else must be Windows' own.
search=("$qt_prefix/bin" "$(dirname "$($CXX_MINGW -print-file-name=libstdc++-6.dll)")"
  "$(dirname "$($CXX_MINGW -print-file-name=libwinpthread-1.dll)")")

name="tarnwick-agent-$version-windows-x64"
stage="$dir/package/$name"
rm -rf "$dir/package"
mkdir -p "$stage"

# Qt's plugins the programs load by name: the window system, TLS, the native
# style and the icon image format.
plugins=(platforms/qwindows.dll tls/qopensslbackend.dll tls/qschannelbackend.dll tls/qcertonlybackend.dll
  styles/qwindowsvistastyle.dll imageformats/qico.dll)
cp "$dir/src/desktop/tarnwick-agent.exe" "$dir/src/cli/tarnwick-agent-cli.exe" "$stage/"
for p in "${plugins[@]}"; do
  if [ -f "$qt_prefix/plugins/$p" ]; then
    mkdir -p "$stage/plugins/$(dirname "$p")"
    cp "$qt_prefix/plugins/$p" "$stage/plugins/$p"
  fi
done
[ -f "$stage/plugins/platforms/qwindows.dll" ] || {
  echo "no qwindows.dll under $qt_prefix/plugins" >&2
  exit 1
}

# Follows the import tables from the programs and plugins until nothing new
# turns up; a DLL found in none of the search folders is taken to be the
# system's.
declare -A seen=()
queue=("$stage"/*.exe)
while IFS= read -r -d '' f; do queue+=("$f"); done < <(find "$stage/plugins" -name '*.dll' -print0)
while [ ${#queue[@]} -gt 0 ]; do
  file=${queue[0]}
  queue=("${queue[@]:1}")
  while read -r dll; do
    key=${dll,,}
    [ -n "${seen[$key]:-}" ] && continue
    seen[$key]=1
    for d in "${search[@]}"; do
      if [ -f "$d/$dll" ]; then
        cp "$d/$dll" "$stage/"
        queue+=("$stage/$dll")
        break
      fi
    done
  done < <($OBJDUMP -p "$file" | sed -n 's/^\s*DLL Name: //p')
done
$STRIP --strip-unneeded "$stage"/*.exe "$stage"/*.dll
find "$stage/plugins" -name '*.dll' -exec $STRIP --strip-unneeded {} +

# Qt's own Chinese texts (standard buttons, file dialogs); the host's files
# serve Windows as they are.
mkdir -p "$stage/translations"
cp "$(qtpaths6 --query QT_INSTALL_TRANSLATIONS 2>/dev/null || echo /usr/share/qt6/translations)/qtbase_zh_CN.qm" \
  "$stage/translations/"
printf '[Paths]\r\nPrefix = .\r\nPlugins = plugins\r\nTranslations = translations\r\n' >"$stage/qt.conf"
cp README.md "$stage/README.md"
cp data/icons/tarnwick-agent.ico "$stage/"

# The portable archive: the same folder, unpacked anywhere.
rm -f "$root/$name.zip"
(cd "$dir/package" && zip -q -r -X "$root/$name.zip" "$name")

# The installer. Files are listed one by one so the uninstaller removes
# exactly what was installed, and nothing of the user's (settings under
# %APPDATA%\Tarnwick, tokens in the Credential Manager).
nsi="$dir/package/installer.nsi"
{
  printf 'Unicode true\nTarget amd64-unicode\nSetCompressor /SOLID lzma\n'
  printf '!define VERSION "%s"\n' "$version"
  printf '!define STAGE "%s"\n' "$root/$stage"
  printf 'OutFile "%s"\n' "$root/$name-setup.exe"
  cat <<'EOF'
!define NAME "Tarnwick Local Agent"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TarnwickLocalAgent"
Name "${NAME}"
Icon "${STAGE}\tarnwick-agent.ico"
UninstallIcon "${STAGE}\tarnwick-agent.ico"
InstallDir "$PROGRAMFILES64\${NAME}"
RequestExecutionLevel admin
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${NAME}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${NAME} installer"
VIAddVersionKey "CompanyName" "Tarnwick"
VIAddVersionKey "LegalCopyright" "Tarnwick"
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Install"
  SetShellVarContext all
EOF
  # Folders first, then each file into its folder.
  (cd "$stage" && find . -type d | sort) | while read -r d; do
    d=${d#./}
    [ "$d" = "." ] && continue
    printf '  CreateDirectory "$INSTDIR\\%s"\n' "${d//\//\\}"
  done
  (cd "$stage" && find . -type f | sort) | while read -r f; do
    f=${f#./}
    sub=$(dirname "$f")
    if [ "$sub" = "." ]; then printf '  SetOutPath "$INSTDIR"\n'; else printf '  SetOutPath "$INSTDIR\\%s"\n' "${sub//\//\\}"; fi
    printf '  File "${STAGE}\\%s"\n' "${f//\//\\}"
  done
  cat <<'EOF'
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateDirectory "$SMPROGRAMS\${NAME}"
  CreateShortcut "$SMPROGRAMS\${NAME}\${NAME}.lnk" "$INSTDIR\tarnwick-agent.exe" "" "$INSTDIR\tarnwick-agent.exe" 0
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Tarnwick"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tarnwick-agent.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext all
EOF
  (cd "$stage" && find . -type f | sort) | while read -r f; do
    f=${f#./}
    printf '  Delete "$INSTDIR\\%s"\n' "${f//\//\\}"
  done
  (cd "$stage" && find . -mindepth 1 -type d | sort -r) | while read -r d; do
    d=${d#./}
    printf '  RMDir "$INSTDIR\\%s"\n' "${d//\//\\}"
  done
  cat <<'EOF'
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${NAME}\${NAME}.lnk"
  RMDir "$SMPROGRAMS\${NAME}"
  ; A start at login would point at a program that is gone.
  DeleteRegValue HKCU "Software\Microsoft\Windows\CurrentVersion\Run" "TarnwickLocalAgent"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
EOF
} >"$nsi"
makensis -V2 -INPUTCHARSET UTF8 "$nsi"
ls -l "$root/$name-setup.exe" "$root/$name.zip"
