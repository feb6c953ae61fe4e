# Shared by the project's scripts: installs what is missing, quietly.

# Builds and test runs use as many jobs as the machine has processors, unless told otherwise.
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

# The Debian packages the build and the tests need.
CFS_BUILD_PACKAGES=(cmake ninja-build g++ libasio-dev libgtest-dev clang-format git)

# The self-contained release builds, by Debian architecture: the preset, and the compiler package
# it needs (the x86_64 one uses the host's). Those of other architectures are tested through
# qemu-user-static.
CFS_RELEASE_ARCHS=(amd64 i386 arm64 armhf armel)
declare -A CFS_PRESET_OF=(
  [amd64]=x86_64-static [i386]=i686 [arm64]=aarch64 [armhf]=armhf [armel]=armel)
declare -A CFS_COMPILER_OF=(
  [amd64]=g++ [i386]=g++-i686-linux-gnu [arm64]=g++-aarch64-linux-gnu
  [armhf]=g++-arm-linux-gnueabihf [armel]=g++-arm-linux-gnueabi)
CFS_CROSS_PACKAGES=(g++-i686-linux-gnu g++-aarch64-linux-gnu g++-arm-linux-gnueabihf
  g++-arm-linux-gnueabi qemu-user-static)

# What scripts/test-release needs besides a build: lintian for the Debian packages.
CFS_RELEASE_CHECK_PACKAGES=(git lintian)

# What the other tests of scripts/test need: the browser that renders the page (the test looks
# for /usr/bin/chromium) and clang's libFuzzer for the fuzz targets.
CFS_BROWSER_PACKAGES=(chromium)
CFS_FUZZ_PACKAGES=(clang libclang-rt-dev)

# True when every command named is on PATH.
cfs_have() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || return 1
  done
}

# True when the cross compilers and the emulators of every release build are installed.
cfs_have_cross_tools() {
  cfs_have i686-linux-gnu-g++ aarch64-linux-gnu-g++ arm-linux-gnueabihf-g++ \
    arm-linux-gnueabi-g++ qemu-i386-static qemu-aarch64-static qemu-arm-static
}

# Installs the named Debian packages that are not installed yet; prints nothing when all are.
cfs_ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "installing: ${missing[*]}" >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Installs everything that a test of scripts/test needs, so that none is skipped for want of a
# tool; prints nothing when all is there.
cfs_ensure_test_packages() {
  cfs_ensure_packages "${CFS_BUILD_PACKAGES[@]}" "${CFS_BROWSER_PACKAGES[@]}" \
    "${CFS_FUZZ_PACKAGES[@]}" "${CFS_CROSS_PACKAGES[@]}" "${CFS_RELEASE_CHECK_PACKAGES[@]}"
  # The reference parser of the differential test is Node's: the one on PATH, else Debian's.
  cfs_have node || cfs_have nodejs || cfs_ensure_packages nodejs
}

# Configures and builds a preset in its own folder, or, given one, in BUILD_DIR with extra
# configure arguments; shows the compiler's output only when the build fails. A warning fails
# the build too, else it would never be seen: the tree is warning-clean with every compiler the
# scripts use.
#   cfs_build PRESET [BUILD_DIR [CONFIGURE_ARG...]]
cfs_build() {
  local preset=$1
  local configure=(cmake --preset "$preset" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
  local build=(cmake --build --preset "$preset")
  if [ $# -gt 1 ]; then
    configure+=(-B "$2" "${@:3}")
    build=(cmake --build "$2" --parallel)
  fi
  cfs_quietly "${configure[@]}" && cfs_quietly "${build[@]}"
}

# Builds the server binary alone in the preset's folder, saying so when there is work to do:
# the first build takes a minute or more, and a quiet terminal would look stuck.
#   cfs_build_server PRESET
cfs_build_server() {
  local preset=$1
  local dir=build/$preset
  cfs_quietly cmake --preset "$preset" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON || return 1
  if ! ninja -C "$dir" -n cloudflared-status | grep -q '^ninja: no work to do'; then
    echo "building: $dir/cloudflared-status" >&2
  fi
  cfs_quietly cmake --build --preset "$preset" --target cloudflared-status
}

# Runs a command with its output kept aside, shown on standard error only when it fails.
cfs_quietly() {
  local log
  log=$(mktemp)
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}
