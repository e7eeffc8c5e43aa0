#!/usr/bin/env bash
# Builds the Windows build's third-party libraries from Debian's source packages at pinned versions
# with the mingw-w64 toolchain, into a prefix cached outside the clone and keyed by those versions
# (and by its build steps and the toolchain file), so a second run only finds it.
#
#   scripts/build-win-deps.sh
#
# The last line of the output is the prefix. SKV_WIN_DEPS_CACHE overrides the cache folder
# (default: ${XDG_CACHE_HOME:-~/.cache}/skyvane-win-deps); SKV_WIN_DEPS_JOBS the build's parallelism.
set -euo pipefail
# The whole script is one block, read before it runs: editing it during a build cannot change the build.
{
root=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$root/cmake/mingw64.cmake

# Source package and the exact Debian version built. Changing one gives a new cache key.
pinned=(
    "expat 2.5.0-1+deb12u2"
    "libjsoncpp 1.9.5-4"
    "libarchive 3.6.2-1+deb12u5"
    "curl 7.88.1-10+deb12u15"
)
# Taken from the installed Debian packages (built from their sources there, not fetched).
googletest_src=/usr/src/googletest
zlib_lib=/usr/x86_64-w64-mingw32/lib/libz.a
zlib_include=/usr/x86_64-w64-mingw32/include

die() {
    echo "build-win-deps: $*" >&2
    exit 1
}
installed_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true; }
quiet() { # runs a step, showing its output only when it fails
    local log
    log=$(mktemp)
    if ! "$@" >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        rm -f "$log"
        return 1
    fi
    rm -f "$log"
}

cache=${SKV_WIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/skyvane-win-deps}
jobs=${SKV_WIN_DEPS_JOBS:-$(nproc)}

for tool in x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-g++-posix cmake ninja dpkg-source apt-get; do
    command -v "$tool" >/dev/null || die "$tool is missing (run scripts/install-deps.sh)"
done
[[ -f $googletest_src/CMakeLists.txt ]] || die "$googletest_src is missing (package googletest)"
[[ -f $zlib_lib && -f $zlib_include/zlib.h ]] || die "mingw zlib is missing (package libz-mingw-w64-dev)"
googletest_version=$(installed_version googletest)
zlib_version=$(installed_version libz-mingw-w64-dev)
compiler_version=$(x86_64-w64-mingw32-g++-posix -dumpfullversion)

# The key: every version that goes into the prefix, and the build steps (the part of this script
# from "---- Builds" on) with the toolchain file.
key=$({
    printf '%s\n' "${pinned[@]}" "googletest $googletest_version" "libz-mingw-w64-dev $zlib_version" \
        "mingw-g++ $compiler_version"
    sed -n '/^# ---- Builds/,$p' "$0"
    cat "$toolchain"
} | sha256sum | cut -c1-16)
prefix=$cache/prefix-$key

if [[ -f $prefix/.complete ]]; then
    echo "build-win-deps: cached"
    echo "$prefix"
    exit 0
fi
mkdir -p "$cache"
# One builder at a time per cache: a second run waits for the first and then finds its prefix.
exec 9>"$cache/.lock"
flock 9
if [[ -f $prefix/.complete ]]; then
    echo "$prefix"
    exit 0
fi
# What a build that failed or was stopped left behind.
rm -rf "$cache"/work-* "$cache"/stage-* "$cache"/sources/.fetch-*

# ---- Source packages: the deb-src twin of every archive this machine installs from ----
apt_dir=$cache/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
src_list=$apt_dir/sources.list.d/deb-src.sources
{
    for f in /etc/apt/sources.list.d/*.sources; do
        [[ -f $f ]] || continue
        # deb822 stanzas: keep those with "deb" among their types, as deb-src.
        awk 'BEGIN { RS = ""; ORS = "\n\n" }
             /(^|\n)Types:[^\n]*(^|[ \t])deb([ \t]|\n|$)/ {
                 sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
    done
} >"$src_list.new"
src_one_line=$apt_dir/sources.list
{
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [[ -f $f ]] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f"
    done
} >"$src_one_line"
mv "$src_list.new" "$src_list"
[[ -s $src_list || -s $src_one_line ]] || die "no 'deb' archive found in /etc/apt to take the sources from"

apt_opts=(
    -o "Dir::Etc::SourceList=$src_one_line" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
    -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
    -o "APT::Sandbox::User=$(id -un)" -o "Debug::NoLocking=1"
)
lists_stamp=$apt_dir/lists/.updated
sources_dir=$cache/sources
mkdir -p "$sources_dir"

# Fetches one source package into $sources_dir/<name>_<version>, checked to be exactly that version.
# The tree appears there only once it is whole.
fetch_source() {
    local name=$1 version=$2 tree=$sources_dir/${1}_${2} tmp dsc got
    [[ -f $tree/.complete ]] && return 0
    rm -rf "$tree"
    if [[ ! -f $lists_stamp ]]; then
        echo "build-win-deps: reading the source indices"
        quiet apt-get "${apt_opts[@]}" update || die "cannot read the deb-src indices (network, or $src_list)"
        touch "$lists_stamp"
    fi
    tmp=$(mktemp -d "$sources_dir/.fetch-$name.XXXXXX")
    echo "build-win-deps: fetching $name $version"
    if ! (cd "$tmp" && quiet apt-get "${apt_opts[@]}" source --download-only "$name=$version"); then
        rm -rf "$tmp"
        die "cannot fetch source package $name at version $version (not in the archive any more? update the pin)"
    fi
    dsc=$tmp/${name}_${version#*:}.dsc
    [[ -f $dsc ]] || {
        rm -rf "$tmp"
        die "$name: no ${dsc##*/} after the download"
    }
    got=$(sed -n 's/^Version: //p' "$dsc")
    [[ $got == "$version" ]] || {
        rm -rf "$tmp"
        die "$name: fetched version $got, pinned $version"
    }
    if ! quiet dpkg-source -x "$dsc" "$tmp/tree"; then
        rm -rf "$tmp"
        die "$name: cannot unpack ${dsc##*/}"
    fi
    got=$(dpkg-parsechangelog -l "$tmp/tree/debian/changelog" -S Version)
    [[ $got == "$version" ]] || {
        rm -rf "$tmp"
        die "$name: unpacked tree is version $got, pinned $version"
    }
    touch "$tmp/tree/.complete"
    mv "$tmp/tree" "$tree"
    rm -rf "$tmp"
}

for entry in "${pinned[@]}"; do
    read -r name version <<<"$entry"
    fetch_source "$name" "$version"
done
source_of() {
    local entry name version
    for entry in "${pinned[@]}"; do
        read -r name version <<<"$entry"
        [[ $name == "$1" ]] && echo "$sources_dir/${name}_${version}" && return
    done
}

# ---- Builds: installed under a staging root, moved into place only when all succeeded ----
work=$cache/work-$key
stage=$cache/stage-$key
rm -rf "$work" "$stage"
mkdir -p "$work"

cmake_configure() { # name source-dir cmake-options...
    local name=$1 src=$2
    shift 2
    echo "build-win-deps: building $name"
    quiet cmake -S "$src" -B "$work/$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
        -DCMAKE_POSITION_INDEPENDENT_CODE=ON "$@" || die "$name: configure failed"
}
cmake_install() { # name
    local name=$1
    quiet cmake --build "$work/$name" -j "$jobs" || die "$name: build failed"
    DESTDIR=$stage quiet cmake --install "$work/$name" || die "$name: install failed"
}
cmake_build() { # name source-dir cmake-options...
    cmake_configure "$@"
    cmake_install "$1"
}

cmake_configure expat "$(source_of expat)/expat" -DBUILD_SHARED_LIBS=OFF -DEXPAT_SHARED_LIBS=OFF \
    -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF \
    -DEXPAT_BUILD_FUZZERS=OFF -DEXPAT_MSVC_STATIC_CRT=OFF
# Debian's security fixes test "XML_DTD == 1", as its autotools header defines it; CMake's defines it empty.
sed -i 's/^#define XML_DTD$/#define XML_DTD 1/' "$work/expat/expat_config.h"
grep -q '^#define XML_DTD 1$' "$work/expat/expat_config.h" || die "expat: XML_DTD not found in expat_config.h"
cmake_install expat

cmake_build jsoncpp "$(source_of libjsoncpp)" -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON \
    -DBUILD_OBJECT_LIBS=OFF -DJSONCPP_WITH_TESTS=OFF -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF \
    -DJSONCPP_WITH_EXAMPLE=OFF -DJSONCPP_WITH_PKGCONFIG_SUPPORT=ON -DJSONCPP_WITH_CMAKE_PACKAGE=ON

cmake_build googletest "$googletest_src" -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
    -Dgtest_force_shared_crt=ON

# Only what the package tools use: tar archives, gzip through zlib.
cmake_build libarchive "$(source_of libarchive)" -DBUILD_SHARED_LIBS=OFF -DENABLE_TEST=OFF \
    -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_UNZIP=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF \
    -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_BZip2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF \
    -DENABLE_PCREPOSIX=OFF -DENABLE_PCRE2POSIX=OFF -DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF \
    -DENABLE_CNG=ON -DENABLE_ZLIB=ON -DZLIB_LIBRARY="$zlib_lib" -DZLIB_INCLUDE_DIR="$zlib_include"

# The deployment's "libcurl.dll": HTTP and HTTPS only, TLS through Schannel, zlib linked in.
cmake_build curl "$(source_of curl)" -DBUILD_SHARED_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_MBEDTLS=OFF \
    -DCURL_USE_WOLFSSL=OFF -DCURL_USE_GNUTLS=OFF -DCURL_USE_BEARSSL=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF \
    -DUSE_MSH3=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_MANUAL=OFF -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_ZLIB=ON -DZLIB_LIBRARY="$zlib_lib" -DZLIB_INCLUDE_DIR="$zlib_include"

staged=$stage$prefix
[[ -f $staged/bin/libcurl.dll ]] || die "curl: libcurl.dll was not built"
for dll in "$staged"/bin/*.dll; do
    # The DLL must run beside the program with nothing but Windows' own DLLs.
    if x86_64-w64-mingw32-objdump -p "$dll" | grep -E 'DLL Name: (libgcc|libstdc|libwinpthread|zlib)' >&2; then
        die "${dll##*/} needs a mingw runtime DLL"
    fi
done
{
    printf '%s\n' "${pinned[@]}" "googletest $googletest_version (from $googletest_src)" \
        "libz-mingw-w64-dev $zlib_version (installed)" "x86_64-w64-mingw32-g++-posix $compiler_version"
} >"$staged/VERSIONS"
touch "$staged/.complete"
rm -rf "$prefix"
mv "$staged" "$prefix"
rm -rf "$stage" "$work"
echo "build-win-deps: built"
echo "$prefix"
exit 0
}
