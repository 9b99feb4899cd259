#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR, as a package build does, and checks that exactly the
# program's files land in their FHS places and that the desktop entry, the metainfo, the icon
# and the manual page are what desktops, software centres and man read. Neither the install nor
# the package hands out a right: no file capability, no set-id bit, no script that adds one.
# install_check.sh BUILD_DIR APP_ID
set -euo pipefail
build=$1 id=$2
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$dest cmake --install "$build" --prefix /usr >/dev/null
root=$dest/usr

expected=$(printf '%s\n' bin/tarvix "share/applications/$id.desktop" "share/icons/hicolor/48x48/apps/$id.png" \
  "share/icons/hicolor/scalable/apps/$id.svg" share/man/man1/tarvix.1.gz "share/metainfo/$id.metainfo.xml" | sort)
installed=$(cd "$root" && find . -type f | sed 's|^\./||' | sort)
[ "$installed" = "$expected" ] || fail "installed files differ from the program's own:
$(diff <(echo "$expected") <(echo "$installed") || true)"
[ "$(find "$dest" -mindepth 1 -maxdepth 1)" = "$root" ] || fail "something installed outside /usr"

desktop-file-validate "$root/share/applications/$id.desktop" || fail "desktop entry"
appstreamcli validate --no-net --pedantic "$root/share/metainfo/$id.metainfo.xml" || fail "metainfo"
grep -qx 'Terminal=false' "$root/share/applications/$id.desktop" || fail "the entry does not say Terminal=false"

# The PNG header's width and height, big-endian at bytes 16 to 23.
size=$(od -An -tu1 -j16 -N8 "$root/share/icons/hicolor/48x48/apps/$id.png" | tr -s ' ')
[ "$size" = " 0 0 0 48 0 0 0 48" ] || fail "icon is not 48 x 48 px: $size"

# The manual page names every option --help does.
page=$(zcat "$root/share/man/man1/tarvix.1.gz" | sed 's/\\-/-/g; s/\\f[BIRP]//g; s/\\f\\,//g; s/\\\/\\f[BIRP]//g')
grep -q '^\.TH TARVIX "1"' <<<"$page" || fail "no tarvix(1) page"
for option in $("$root/bin/tarvix" --help | grep -o -- '--[a-z-]*' | sort -u); do
  grep -qF -- "$option" <<<"$page" || fail "the manual page lacks $option"
done
# Every user runs bin/tarvix: a capability or set-id bit on it would give every user port I/O.
caps=$(getcap -r "$dest" 2>/dev/null || true)
[ -z "$caps" ] || fail "the install gives a file capability: $caps"
setid=$(find "$dest" -perm /6000)
[ -z "$setid" ] || fail "the install sets a set-id bit: $setid"
[ "$(stat -c '%a' "$root/bin/tarvix")" = 755 ] || fail "bin/tarvix is not mode 0755"

# The package: dpkg carries no extended attribute, so a capability could come only from a
# maintainer script; and no file in it has a set-id bit.
pkg=$(mktemp -d)
trap 'rm -rf "$dest" "$pkg"' EXIT
(cd "$build" && cpack -G DEB -B "$pkg" >/dev/null)
deb=$(ls "$pkg"/tarvix_*.deb)
modes=$(dpkg-deb -c "$deb" | awk '$1 ~ /[sS]/')
[ -z "$modes" ] || fail "the package holds a set-id file: $modes"
[ "$(dpkg-deb -c "$deb" | awk '$6 == "./usr/bin/tarvix" {print $1}')" = "-rwxr-xr-x" ] || fail "the package's program is not 0755"
dpkg-deb -e "$deb" "$pkg/control"
if grep -lE 'setcap|chmod +[0-7]*[2-7][0-7]{3}|chmod +[ug]*\+s|dpkg-statoverride' "$pkg"/control/* 2>/dev/null; then
  fail "a maintainer script of the package hands out a right"
fi

echo "installed $(wc -l <<<"$installed") files; entry, metainfo, icon and manual page check"
