# Sourced by scripts/test, run and bench: installs what is missing and
# configures the build folder. Sets `root` and `build`; extra arguments are
# passed to cmake (a sanitizer preset's cache entries, for example).
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="${TORVEK_BUILD_DIR:-$root/build}"

"$root/scripts/setup"
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${TORVEK_BUILD_TYPE:-Release}" "$@" >/dev/null
