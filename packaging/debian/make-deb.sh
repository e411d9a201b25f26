#!/usr/bin/env bash
# Writes the Debian package of the client and a .sha256 beside it:
#   make-deb.sh <bin folder of a Linux build> <amd64|i386> <output folder>
# The layout: the FreeRDP 2 plug-in in FreeRDP's add-in folder, driver and
# proxy in a private folder of the multiarch library folder, the settings in
# /etc/orvan (conffiles), reached through links from the folders the plug-in
# and the proxy read them from; /usr/bin/QelTwnPa.exe because the driver
# starts the proxy from the folder of its host's executable (xfreerdp's).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
bin=$(cd "$1" && pwd)
arch=$2
mkdir -p "$3"
out=$(cd "$3" && pwd)
case "$arch" in
  amd64) triplet=x86_64-linux-gnu ;;
  i386) triplet=i386-linux-gnu ;;
  *) echo "make-deb: unknown architecture $arch"; exit 1 ;;
esac
version=$(sed -n 's/^project(orvan VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
deb_version=$version-1
name=orvan-client_${deb_version}_$arch
# The changelog's date: the commit's, so that a rebuild makes the same package.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || date +%s)}

root=$(mktemp -d "$out/.deb.XXXXXX")
trap 'rm -rf "$root"' EXIT
lib=usr/lib/$triplet/orvan
addins=usr/lib/$triplet/freerdp2
doc=usr/share/doc/orvan-client
install -d "$root/DEBIAN" "$root/etc/orvan" "$root/$lib" "$root/$addins" "$root/usr/bin" "$root/$doc" \
  "$root/usr/share/man/man1"

install -m 644 "$bin/liborvan.so" "$root/$lib/liborvan.so"
install -m 755 "$bin/QelTwnPa.exe" "$root/$lib/QelTwnPa.exe"
if [ -f "$bin/liborvan-client.so" ]; then
  install -m 644 "$bin/liborvan-client.so" "$root/$addins/liborvan-client.so"
else
  echo "make-deb: slot empty: $bin/liborvan-client.so is not built; the package goes without the FreeRDP plug-in" >&2
fi
strip --remove-section=.comment --remove-section=.note --strip-unneeded \
  "$root/$lib/liborvan.so" $(ls "$root/$addins"/*.so 2>/dev/null)
strip --remove-section=.comment --remove-section=.note "$root/$lib/QelTwnPa.exe"

install -m 644 "$source_dir/packaging/QelTwnPa.conf" "$root/etc/orvan/QelTwnPa.conf"
sed "s|^# driver = .*|driver = /$lib/liborvan.so|" "$source_dir/packaging/orvan-rdp.conf" >"$root/etc/orvan/orvan-rdp.conf"
chmod 644 "$root/etc/orvan/orvan-rdp.conf"
ln -s "/etc/orvan/QelTwnPa.conf" "$root/$lib/QelTwnPa.conf"
ln -s "/etc/orvan/orvan-rdp.conf" "$root/$addins/orvan-rdp.conf"
ln -s "../lib/$triplet/orvan/QelTwnPa.exe" "$root/usr/bin/QelTwnPa.exe"

install -m 644 "$here/copyright" "$root/$doc/copyright"
gzip -9n <"$source_dir/README.md" >"$root/$doc/README.md.gz"
{
  echo "orvan ($deb_version) unstable; urgency=medium"
  echo
  echo "  * Release $version."
  echo
  echo " -- orvan maintainers <maintainers@orvan.invalid>  $(date -u -R -d "@$epoch")"
} | gzip -9n >"$root/$doc/changelog.Debian.gz"
chmod 644 "$root/$doc"/*
gzip -9n <"$here/QelTwnPa.exe.1" >"$root/usr/share/man/man1/QelTwnPa.exe.1.gz"
chmod 644 "$root/usr/share/man/man1/QelTwnPa.exe.1.gz"

# Depends from the libraries the binaries link, as dpkg-shlibdeps finds them.
shl=$(mktemp -d)
mkdir -p "$shl/debian"
printf 'Source: orvan\n\nPackage: orvan-client\nArchitecture: any\n' >"$shl/debian/control"
depends=$(cd "$shl" && dpkg-shlibdeps -O -e"$root/$lib/liborvan.so" -e"$root/$lib/QelTwnPa.exe" \
  $(ls "$root/$addins"/*.so 2>/dev/null | sed 's/^/-e/') 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
rm -rf "$shl"
[ -n "$depends" ] || { echo "make-deb: dpkg-shlibdeps found no dependencies"; exit 1; }

size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s|@DEB_VERSION@|$deb_version|" -e "s|@ARCH@|$arch|" -e "s|@SIZE@|$size|" -e "s|@DEPENDS@|$depends|" \
  "$here/control.in" >"$root/DEBIAN/control"
printf '/etc/orvan/QelTwnPa.conf\n/etc/orvan/orvan-rdp.conf\n' >"$root/DEBIAN/conffiles"
(cd "$root" && find . -type f ! -path './DEBIAN/*' ! -path './etc/*' -printf '%P\n' | LC_ALL=C sort | xargs md5sum) \
  >"$root/DEBIAN/md5sums"
chmod 644 "$root/DEBIAN"/*
find "$root" -type d -exec chmod 755 {} +

rm -f "$out/$name.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$out/$name.deb" >/dev/null
(cd "$out" && sha256sum "$name.deb" >"$name.deb.sha256")
echo "$out/$name.deb"
