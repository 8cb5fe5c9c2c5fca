#!/bin/sh
# Runs a command in the private network namespace it is started in (use it
# under `unshare -rn`) with loopback up at MTU 1280, segmentation offload
# capped at 1280 bytes so TCP and UDP lose whole packets alike, and PERCENT
# of the packets leaving loopback dropped at random by nftables.
#
#     unshare -rn sh dasko_netns_loss.sh PERCENT COMMAND [ARGUMENT...]
set -e
percent=$1
shift
ip link set lo up
ip link set lo mtu 1280
ip link set lo gso_max_size 1280 2>/dev/null || true
ip link set lo gro_max_size 1280 2>/dev/null || true
if [ "$percent" -gt 0 ]; then
    nft add table inet loss
    nft add chain inet loss out '{ type filter hook output priority 0; }'
    nft add rule inet loss out oifname lo numgen random mod 100 lt "$percent" drop
fi
exec "$@"
