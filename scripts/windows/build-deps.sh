#!/usr/bin/env bash
# Builds the libraries of the Windows cross-build (OpenSSL, libcurl on it, the protobuf runtime,
# cpp-httplib and GoogleTest) as static MinGW-w64 libraries, from Debian's own sources of the
# versions the Linux build links, into a cache folder outside the checkout, one folder per set of
# versions built. The mirror is asked first which source versions it gives (the installed ones, or
# newer ones once it has dropped those); a finished cache of exactly those (its stamp file, written
# last, lists them) is reused as it is, so running this again costs only that question.
# scripts/install-deps.sh installs what it needs (scripts/deps/windows.apt: the cross compilers,
# Wine, dpkg-dev) with the Linux packages.
#
#   scripts/windows/build-deps.sh [--print-prefix]
#
# The last line printed is the install prefix, for -DCMAKE_PREFIX_PATH=<prefix> together with
# -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake. --print-prefix prints it without
# building anything. Without the network, the versions the mirror gave last time are taken.
# ZENTU_WIN_DEPS_CACHE moves the cache (default
# ~/.cache/zentu-win-deps); ZENTU_WIN_DEPS_JOBS sets the build parallelism (default 4).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
toolchain="$repo/cmake/toolchains/mingw-w64-x86_64.cmake"
jobs=${ZENTU_WIN_DEPS_JOBS:-4}

# Source package and version of what the Linux build uses; "name version".
source_of() { dpkg-query -W -f='${source:Package} ${source:Version}\n' "$1"; }

print_only=0
if [ "${1:-}" = "--print-prefix" ]; then print_only=1; fi

read -r ssl_src ssl_want < <(source_of libssl-dev)
read -r curl_src curl_want < <(source_of libcurl4-openssl-dev)
read -r pb_src pb_want < <(source_of libprotobuf-dev)
read -r http_src http_want < <(source_of libcpp-httplib-dev)
gtest_ver=$(dpkg-query -W -f='${Version}' libgtest-dev)
mingw_ver=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix 2>/dev/null || echo none)
as_name() { printf '%s' "$1" | tr -c 'A-Za-z0-9.+_-' '_'; }
root="${ZENTU_WIN_DEPS_CACHE:-$HOME/.cache/zentu-win-deps}"
mkdir -p "$root"

# A private apt configuration with deb-src entries for the mirrors the machine already uses, so
# the machine's own apt setup is left as it is; one per run, removed at the end.
apt_dir=$(mktemp -d "$root/apt.XXXXXX")
trap 'rm -rf "$apt_dir"' EXIT
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial"
: > "$apt_dir/sources.list"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  sed -e 's/^Types:.*/Types: deb-src/' "$f" > "$apt_dir/sources.list.d/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -n 's/^deb[[:space:]]/deb-src /p' "$f" >> "$apt_dir/sources.list"
done
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State=$apt_dir/state" -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=root")

# The version of a source package that is built: Debian's source of the version installed here
# (with Debian's patches, security fixes among them) when the mirror still carries it, else the
# newest version the mirror serves (the machine was set up before a point or security release):
# what installing the Linux package afresh would bring.
mirror_version() {  # source-package installed-version
  local served
  served=$(apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -ruV)
  [ -n "$served" ] || return 1
  if printf '%s\n' "$served" | grep -qxF -- "$2"; then
    echo "$2"
  else
    echo "warning: the mirror has no $1 $2 source; using $(printf '%s\n' "$served" | head -n 1) instead" >&2
    printf '%s\n' "$served" | head -n 1
  fi
}

# The cache is keyed by the versions that are built, so the mirror is asked before anything is
# looked up. Its last answer for this machine's versions is kept, for a run without the network.
answer="$root/mirror-answer.$(as_name "$ssl_want.$curl_want.$pb_want.$http_want")"
if apt-get "${apt_opts[@]}" update -qq >&2 && ssl_ver=$(mirror_version "$ssl_src" "$ssl_want") &&
  curl_ver=$(mirror_version "$curl_src" "$curl_want") && pb_ver=$(mirror_version "$pb_src" "$pb_want") &&
  http_ver=$(mirror_version "$http_src" "$http_want"); then
  printf '%s %s %s %s\n' "$ssl_ver" "$curl_ver" "$pb_ver" "$http_ver" > "$answer.$$"
  mv "$answer.$$" "$answer"
elif [ -f "$answer" ]; then
  echo "warning: the mirror cannot be asked; taking the versions it served last time" >&2
  read -r ssl_ver curl_ver pb_ver http_ver < "$answer"
else
  echo "the mirror cannot be asked for the source versions, and it has not been asked before" >&2
  exit 1
fi

versions=$(printf 'openssl %s\ncurl %s\nprotobuf %s\ncpp-httplib %s\ngoogletest %s\nmingw-w64 %s\n' \
  "$ssl_ver" "$curl_ver" "$pb_ver" "$http_ver" "$gtest_ver" "$mingw_ver")
cache="$root/$(as_name "openssl-$ssl_ver.curl-$curl_ver.protobuf-$pb_ver.httplib-$http_ver.gtest-$gtest_ver.mingw-$mingw_ver")"
stamp="$cache/complete"
# A finished cache of exactly these versions under another name (one keyed by the versions
# asked for rather than built) serves as well; its stamp lists what it holds.
if [ ! -f "$stamp" ]; then
  for other in "$root"/*/complete; do
    if [ -f "$other" ] && [ "$(cat "$other")" = "$versions" ]; then
      cache=$(dirname "$other")
      stamp=$other
      break
    fi
  done
fi
prefix="$cache/prefix"

if [ "$print_only" = 1 ]; then echo "$prefix"; exit 0; fi
# One build of a set at a time; a second run waits for it and then finds it done.
exec 9> "$cache.lock"
flock 9
if [ -f "$stamp" ]; then
  echo "cached: $prefix"
  echo "$prefix"
  exit 0
fi

# A half-built cache is thrown away rather than trusted.
rm -rf "$cache"
mkdir -p "$cache/src" "$cache/build" "$prefix"

fetch_source() {  # source-package version
  if ! (cd "$cache/src" && apt-get "${apt_opts[@]}" source -qq "$1=$2" >&2); then
    echo "no source of $1 $2 found on the mirror" >&2
    return 1
  fi
}
fetch_source "$ssl_src" "$ssl_ver"
fetch_source "$curl_src" "$curl_ver"
fetch_source "$pb_src" "$pb_ver"
fetch_source "$http_src" "$http_ver"
src_dir() { find "$cache/src" -maxdepth 1 -type d -name "$1-*" | head -n 1; }

# cpp-httplib: Debian's package splits it into a header and a shared library; upstream's single
# header is used instead, with the pkg-config file the Linux build asks for (HTTPS through OpenSSL;
# no compression, which the Linux package adds, as there is no zlib or brotli here).
echo "== cpp-httplib $http_ver"
install -D -m 644 "$(src_dir "$http_src")/httplib.h" "$prefix/include/httplib.h"
mkdir -p "$prefix/lib/pkgconfig"
cat > "$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include

Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library (header only)
Version: ${http_ver%%+*}
Requires: openssl
Libs: -lws2_32 -lcrypt32
Cflags: -I\${includedir} -DCPPHTTPLIB_OPENSSL_SUPPORT
EOF

# OpenSSL compiles in where it looks for its configuration file, engines and providers. Configure
# would put them under the build's prefix, which on Windows is a folder any user may create
# (\root\... on the current drive); they go to the folder of OpenSSL's own Windows builds, which
# only administrators can write. Only the libraries and headers are built and installed.
echo "== OpenSSL $ssl_ver"
ssl_dir="C:/Program Files/Common Files/SSL"
ssl_dirs=("OPENSSLDIR=$ssl_dir" "ENGINESDIR=$ssl_dir/engines-3" "MODULESDIR=$ssl_dir/ossl-modules")
(
  cd "$(src_dir openssl)"
  CC=gcc-posix ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared no-tests \
    --prefix="$prefix" --libdir=lib
  nice -n 10 make -s -j"$jobs" "${ssl_dirs[@]}" build_libs
  make -s "${ssl_dirs[@]}" install_dev
)

# Source file names the libraries keep for their messages are written relative to the source
# folder, which is deleted at the end.
cmake_build() {  # name source-dir cmake-options...
  local name=$1 src=$2
  shift 2
  echo "== $name"
  cmake -S "$src" -B "$cache/build/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_C_FLAGS="-ffile-prefix-map=$src/=" -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$src/=" \
    -DBUILD_SHARED_LIBS=OFF "$@"
  nice -n 10 cmake --build "$cache/build/$name" -j"$jobs"
  cmake --install "$cache/build/$name"
}

# libcurl: HTTP(S) with proxies, nothing the program does not use. The program names its own CA
# file, and it, not libcurl, decides on OpenSSL's configuration.
cmake_build curl "$(src_dir curl)" -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_USE_OPENSSL=ON \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON -DCURL_DISABLE_PROXY=OFF \
  -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
  -DCURL_DISABLE_LDAP=ON -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_LIBPSL=OFF \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON

# protobuf: the runtime only; code is generated by the host's protoc of the same version.
cmake_build protobuf "$(src_dir protobuf)" -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
  -Dprotobuf_BUILD_LIBPROTOC=OFF -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_EXAMPLES=OFF

# GoogleTest and GoogleMock from the source libgtest-dev ships.
cmake_build googletest /usr/src/googletest -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON

# Only the installed prefix is kept.
rm -rf "$cache/src" "$cache/build"
printf '%s\n' "$versions" > "$stamp"
echo "$prefix"
