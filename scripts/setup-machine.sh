# Sourced by run-tests and run-demo: installs the Debian packages the build
# needs when any is missing.
vesp_packages=(cmake ninja-build g++ libgtest-dev googletest libicu-dev icu-devtools libbenchmark-dev libsqlite3-dev)
vesp_missing=()
for p in "${vesp_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || vesp_missing+=("$p")
done
if [ ${#vesp_missing[@]} -gt 0 ]; then
  vesp_sudo=
  [ "$(id -u)" -ne 0 ] && vesp_sudo=sudo
  echo "Installing: ${vesp_missing[*]}"
  $vesp_sudo apt-get update -qq
  $vesp_sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${vesp_missing[@]}"
fi
