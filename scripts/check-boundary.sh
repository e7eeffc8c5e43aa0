#!/usr/bin/env bash
# Fast checks that fail the test command: the core folders stay free of POSIX/Linux headers and raw
# system calls (those belong behind platform/), and every C++ file is formatted as .clang-format says.
set -euo pipefail
cd "$(dirname "$0")/.."

core=(Downloader common Quenta.client.common Quenta.module LaunchAPI TidewellLoader)
present=()
for dir in "${core[@]}"; do [[ -d $dir ]] && present+=("$dir"); done

status=0
headers='#[[:space:]]*include[[:space:]]*<(unistd|fcntl|dlfcn|dirent|spawn|poll|signal|pthread|pwd|grp|termios|syslog|netdb|ifaddrs|link|elf|glob|fnmatch|wordexp|semaphore|mqueue|libgen|utime|sched)\.h>|#[[:space:]]*include[[:space:]]*<(sys|linux|netinet|arpa|net|asm|bits)/'
if grep -rnE --include='*.cpp' --include='*.h' "$headers" "${present[@]}"; then
    echo "check-boundary: the lines above include POSIX or Linux headers in a core folder (use platform/)" >&2
    status=1
fi
# Windows, the transfer library's and OpenSSL's headers stay out too: windows.h's macros rename
# functions of the core (CopyFile becomes CopyFileA) and OpenSSL does not exist in the Windows build.
foreign='#[[:space:]]*include[[:space:]]*[<"]([Ww]indows|winsock2|ws2tcpip|winternl|bcrypt|wincrypt)\.h[>"]|#[[:space:]]*include[[:space:]]*[<"](curl|openssl)/'
if grep -rnE --include='*.cpp' --include='*.h' "$foreign" "${present[@]}"; then
    echo "check-boundary: the lines above include Windows, libcurl or OpenSSL headers in a core folder (use platform/ or common/LibcurlTypes.h)" >&2
    status=1
fi
calls='(^|[^A-Za-z0-9_.>])(::[[:space:]]*(open|openat|close|read|write|pread|pwrite|stat|lstat|fstat|unlink|rename|mkdir|rmdir|chmod|chown|access|kill|pipe|dup|dup2|socket|connect|bind|listen|accept|getenv|setenv)|fork|vfork|execl|execlp|execle|execv|execvp|execve|fexecve|posix_spawn|posix_spawnp|dlopen|dlsym|dlclose|mmap|munmap|waitpid|ioctl|flock|fcntl|getpid|getuid|geteuid|setuid|setgid|sysconf|readlink|symlink|memfd_create)[[:space:]]*\('
if grep -rnE --include='*.cpp' --include='*.h' "$calls" "${present[@]}" | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//'; then
    echo "check-boundary: the lines above call raw system functions in a core folder (use platform/)" >&2
    status=1
fi

if ! git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror; then
    echo "check-boundary: files above are not formatted (clang-format -i them)" >&2
    status=1
fi
exit $status
