#!/bin/sh
# Checks which start-up hooks a program runs.
# Usage: check_startup_hooks.sh AGENT PROBE RUNTIME_ONLY_PROGRAM
set -u
agent=$1 probe=$2 runtime_only=$3
fail() { echo "FAIL: $*"; exit 1; }

# The agent holds the network library's set-up of the pools.
nm -C "$agent" | grep -q ' T network::impl::request_pools_setup()$' ||
  fail "the agent lacks the network library's start-up hooks"
# ... and the protocol library's rights table.
nm -C "$agent" | grep -q ' T network::proto::a2s::rights_table()$' ||
  fail "the agent lacks the protocol library's start-up hooks"
# Every hook record the libraries register is in the agent.
for record in network_dns_startup_hook network_request_pools_startup_hook network_tls_version_startup_hook \
              network_tls_exdata_startup_hook network_tls_bio_startup_hook network_proto_rights_startup_hook \
              network_proto_sftp_startup_hook; do
  nm "$agent" | grep -q " $record\$" || fail "the agent lacks the start-up hook $record"
done
# A runtime-only program has no hook at all and still starts.
if nm -C "$runtime_only" | grep -q ' [TW] network::impl::request_pools_setup()$'; then
  fail "a runtime-only program carries a network hook"
fi
"$runtime_only" switches | grep -q "^ZLVSRD_NO_REQUEST_CACHE=0$" || fail "the runtime-only program does not start"

# The probe's start-up ran the pools' set-up: traces with the switch, none
# without, and no pooling with ZLVSRD_NO_REQUEST_CACHE.
out=$(env ZLVSRD_NETWORK_REQUEST_DEBUG=1 "$probe" 2>&1) || fail "probe failed: $out"
echo "$out" | grep -q 'cache: object .* cache (' || fail "no cache: lines with ZLVSRD_NETWORK_REQUEST_DEBUG: $out"
echo "$out" | grep -q 'cache: object .* reuse (' || fail "no reuse line: $out"
out=$("$probe" 2>&1) || fail "probe failed: $out"
echo "$out" | grep -q 'cache:' && fail "cache: lines without the switch: $out"
out=$(env ZLVSRD_NO_REQUEST_CACHE=1 ZLVSRD_NETWORK_REQUEST_DEBUG=1 "$probe" 2>&1) || fail "probe failed: $out"
echo "$out" | grep -q 'pooling off' || fail "ZLVSRD_NO_REQUEST_CACHE ignored: $out"
echo "$out" | grep -q 'cache:' && fail "cache: lines with ZLVSRD_NO_REQUEST_CACHE: $out"

# The timers' switches were read as well.
out=$(env ZLVSRD_NETWORK_PTIMER_DEBUG=1 "$probe" 2>&1) || fail "probe failed: $out"
echo "$out" | grep -q 'Periodic .*: exec: every .*, ok, 1 handlers' || fail "no timer traces: $out"
echo "$out" | grep -q 'Steady ' && fail "one-shot traces without their switch: $out"
out=$(env ZLVSRD_NETWORK_STIMER_DEBUG=1 "$probe" 2>&1) || fail "probe failed: $out"
echo "$out" | grep -q 'Steady .*: async_wait done' || fail "no one-shot timer traces: $out"
echo "start-up hooks: ok"
