#!/usr/bin/env bash
# Captures real offers and answers from headless Chromium, aiortc and GStreamer webrtcbin into this
# folder (or the folder given), for the description tests. Runs itself inside a private network
# namespace with only loopback and a veth pair of its own (aiortc gathers no loopback addresses), so
# nothing leaves the machine and no real address appears in the captures. Needs root.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$(cd "${1:-$here}" && pwd)"

if [ "${QUOR_SDP_CAPTURE_NETNS:-}" != 1 ]; then
  exec unshare --net -- env QUOR_SDP_CAPTURE_NETNS=1 "$0" "$out"
fi

ip link set lo up
ip link add qv0 type veth peer name qv1
ip addr add 10.77.0.1/24 dev qv0
ip addr add 10.77.0.2/24 dev qv1
ip link set qv0 up
ip link set qv1 up

/usr/bin/python3 "$here/chromium_peer.py" capture "$out"
/usr/bin/python3 "$here/aiortc_peer.py" capture "$out"
/usr/bin/python3 "$here/gstreamer_peer.py" capture "$out"
ls -l "$out"/*.sdp
