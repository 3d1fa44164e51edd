#!/usr/bin/env bash
# Prints a TCP port of 127.0.0.1 that nothing listens on.
set -euo pipefail
for _ in $(seq 50); do
  port=$((20000 + RANDOM % 40000))
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; exit 0; }
done
echo "free-port: no free port found on 127.0.0.1" >&2
exit 1
