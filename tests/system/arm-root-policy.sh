#!/usr/bin/env bash
# Configuration of the armhf root of scripts/test-arm-root.sh that its packages'
# set-up reads (tests/system/arm-root.sh --prepare): no package starts or reloads a
# daemon (policy-rc.d denies every action of invoke-rc.d), as on a system
# with no init running. The test starts each daemon itself, and each web
# server page's commands start their web server.
# Usage: tests/system/arm-root-policy.sh ROOT
set -euo pipefail
root=$1
mkdir -p "$root/usr/sbin"
printf '#!/bin/sh\n# No daemon starts in this root but those that its test starts.\nexit 101\n' \
  >"$root/usr/sbin/policy-rc.d"
chmod 0755 "$root/usr/sbin/policy-rc.d"
