# Sourced by the CI scripts that need a fresh Debian 12 machine: a debootstrap
# minbase root, made once into a tarball under the cache folder and unpacked
# anew for each use. The machine's own configuration is never changed.
#   TARNWICK_CI_CACHE  the cache folder (default ~/.cache/tarnwick/ci, under
#                      XDG_CACHE_HOME when that is set)

fresh_cache=${TARNWICK_CI_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick/ci}
fresh_base="$fresh_cache/bookworm-minbase.tar"
fresh_mounts=()

# fresh_root_cleanup: unmounts what fresh_root mounted and removes the roots.
fresh_roots=()
fresh_root_cleanup() {
  local i
  for ((i = ${#fresh_mounts[@]} - 1; i >= 0; i--)); do umount -l "${fresh_mounts[i]}" 2>/dev/null || true; done
  fresh_mounts=()
  for i in "${fresh_roots[@]}"; do rm -rf "$i"; done
  fresh_roots=()
}

# fresh_root: sets root to a new folder holding a fresh Debian 12 (made into
# the cache on first use, under a lock so that two runs never make it twice),
# with this machine's apt sources, name resolution, /proc, /dev and /sys.
# The caller traps fresh_root_cleanup.
fresh_root() {
  mkdir -p "$fresh_cache"
  (
    flock 9
    if [ ! -f "$fresh_base" ]; then
      local tmp mirror
      tmp=$(mktemp -d)
      # The archive this machine's apt uses, so the root is built from the same mirror.
      mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Identifier: Packages' | grep -v -- '-security' | head -n 1)
      debootstrap --variant=minbase bookworm "$tmp" "$mirror" >"$fresh_cache/debootstrap.log"
      # Lists and downloads are fetched anew for each use.
      rm -rf "$tmp"/var/cache/apt/archives/*.deb "$tmp"/var/lib/apt/lists/*
      tar -C "$tmp" -cf "$fresh_base.part" .
      mv "$fresh_base.part" "$fresh_base"
      rm -rf "$tmp"
    fi
  ) 9>"$fresh_cache/lock"
  root=$(mktemp -d)
  fresh_roots+=("$root")
  tar -C "$root" -xf "$fresh_base"
  chmod 755 "$root"  # mktemp's 700 would shut every other user out of /
  # Configured like this machine's apt: same archives, with updates and security.
  rm -f "$root/etc/apt/sources.list"
  cp -r /etc/apt/sources.list.d/. "$root/etc/apt/sources.list.d/"
  if [ -f /etc/apt/sources.list ]; then cp /etc/apt/sources.list "$root/etc/apt/"; fi
  cp -r /etc/apt/apt.conf.d/. "$root/etc/apt/apt.conf.d/"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  local fs
  for fs in proc dev sys; do
    mount --rbind "/$fs" "$root/$fs"
    mount --make-rslave "$root/$fs"
    fresh_mounts+=("$root/$fs")
  done
}

# in_root COMMAND...: runs COMMAND in $root as root, with a clean environment.
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
