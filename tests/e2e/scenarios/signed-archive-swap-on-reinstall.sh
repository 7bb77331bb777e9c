# The archive swap of a reinstall, with an installer built with the release key and a signed
# release: the signature covers the manifest, the held descriptors cover the archives.
# shellcheck source=archive-swap-on-reinstall.sh
source "$E2E_DIR/scenarios/archive-swap-on-reinstall.sh"
RELEASE=$RELEASE_SIGNED
INSTALLER=$SIGNED_INSTALLER
