#!/usr/bin/env bash
# Runs a command where the build machine's libcrypto and libsimdjson (and
# libblake3, where Debian ships one) cannot be loaded, as on a machine that
# never had them:
#
#   tools/without_system_libs.sh COMMAND [ARG...]
#
# In a private mount namespace every file of those libraries that the dynamic
# loader could reach (its cache and the standard directories) is covered by an
# empty file: the loader still finds the name, and fails to load it. Nothing
# outside the command's own processes sees the change, and it ends with them.
# As root the namespace needs no more; otherwise a user namespace maps the
# caller to root inside it.
set -euo pipefail

if [[ ${KOVA_SYSTEM_LIBS_HIDDEN:-} != 1 ]]; then
  if [[ $(id -u) == 0 ]]; then
    namespace=(unshare --mount --propagation private)
  else
    namespace=(unshare --map-root-user --mount --propagation private)
  fi
  exec "${namespace[@]}" env KOVA_SYSTEM_LIBS_HIDDEN=1 "$0" "$@"
fi

unset LD_LIBRARY_PATH LD_PRELOAD
pattern='^lib(crypto|simdjson|blake3)\.so'
mapfile -t files < <(
  {
    ldconfig -p | awk '{print $NF}'
    find /lib /lib64 /usr/lib /usr/lib64 /usr/local/lib -maxdepth 2 \( -type f -o -type l \) 2>/dev/null
  } | while read -r path; do
    [[ $(basename "$path") =~ $pattern && -e $path ]] && realpath "$path"
  done | sort -u)
if [[ ${#files[@]} == 0 ]]; then
  echo "without_system_libs: found no libcrypto or libsimdjson to hide" >&2
  exit 1
fi
empty=$(mktemp)
for file in "${files[@]}"; do
  mount --bind "$empty" "$file"
done
rm -f "$empty"
echo "hidden: ${files[*]}" >&2
exec "$@"
