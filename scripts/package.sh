#!/usr/bin/env bash
# Builds the Debian package build-package/tarvix_<version>_<arch>.deb with CPack. Its Depends line
# comes from dpkg-shlibdeps over the libraries the binary links, so it names the real Qt packages.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
build=$top/build-package
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DTARVIX_BUILD_TESTS=OFF -DTARVIX_BUILD_BENCH=OFF
cmake --build "$build" --parallel 2
(cd "$build" && cpack -G DEB)
deb=$(ls -t "$build"/tarvix_*.deb | head -n 1)
echo "wrote $deb"
dpkg-deb --field "$deb" Package Version Architecture Depends
