#!/usr/bin/env bash
# curl against the test server: health, info, a record's PATCH, GET, HEAD and DELETE, a long
# poll, CORS, X-Forwarded-For through trusted loopback proxies, and the body limit, with every
# answer's status, headers and body checked. Usage: peer_curl.sh SERVER_BINARY SCRATCH_DIR.
# Prints "ok"; exit 77 without curl.
set -euo pipefail
command -v curl >/dev/null || { echo "curl is missing"; exit 77; }
bin=$1 dir=$2
coproc SRV { "$bin" --dir "$dir" --cors https://panel.example --trusted 127.0.0.0/8; }
read -r _ port <&"${SRV[0]}"
declare -A tok
for _ in 1 2 3 4 5 6; do read -r _ role text <&"${SRV[0]}"; tok[$role]=$text; done
base="http://127.0.0.1:$port"
out=$(mktemp -d)
fail() { echo "FAIL: $*"; echo "--- headers"; cat "$out/h" || true; echo "--- body"; cat "$out/b" || true; exit 1; }
# call METHOD PATH [curl args...]: status in $status, headers in $out/h, body in $out/b
call() {
  local m=$1 p=$2; shift 2
  status=$(curl -s -o "$out/b" -D "$out/h" -w '%{http_code}' -X "$m" "$base$p" "$@") || status=curl-failed
}
header() { grep -i "^$1:" "$out/h" | head -1 | cut -d' ' -f2- | tr -d '\r'; }
body() { cat "$out/b"; }
auth=(-H "Authorization: Bearer ${tok[admin]}")

call GET /v1/health
[ "$status" = 200 ] && [ "$(body)" = '{"status":"ok"}' ] || fail health
[ "$(header X-Content-Type-Options)" = nosniff ] && [ "$(header Cache-Control)" = no-store ] || fail headers
[ "$(header Content-Type)" = "application/json; charset=utf-8" ] || fail content-type
call GET /v1/info
[ "$(body)" = '{"version":"0.1.0","instance_id":"test-instance","api_versions":["v1"]}' ] || fail info

rec=/v1/collections/game/world/records/door
call PATCH $rec "${auth[@]}" -d '{"set":{"open":true,"name":"<b>"}}'
[ "$status" = 200 ] && [ "$(body)" = '{"version":1,"fields":{"name":"\u003cb\u003e","open":true}}' ] || fail patch
call GET $rec "${auth[@]}"
[ "$status" = 200 ] && grep -q '"key":"door","version":1' "$out/b" || fail get
len=$(stat -c %s "$out/b")
status=$(curl -s -I -o /dev/null -D "$out/h" -w '%{http_code}' "$base$rec" "${auth[@]}")
[ "$status" = 200 ] && [ "$(header Content-Length)" = "$len" ] || fail head
call DELETE "$rec?expected_version=1" "${auth[@]}"
[ "$status" = 200 ] && [ "$(body)" = '{"existed":true}' ] || fail delete
call GET $rec "${auth[@]}"
[ "$status" = 404 ] && grep -q '"reason":"RECORD_NOT_FOUND"' "$out/b" || fail gone
call POST /v1/collections
[ "$status" = 404 ] && [ "$(body)" = '{"error":{"status":404,"reason":"NOT_FOUND","message":"no such endpoint: POST /v1/collections"}}' ] || fail fallback

# A long poll that a write ends, and one that runs to its wait.
call GET "/v1/changes?from=now" "${auth[@]}"
next=$(body | sed 's/.*"next":\([0-9]*\).*/\1/')
( sleep 1; curl -s -o /dev/null -X PATCH "$base$rec" "${auth[@]}" -d '{"set":{"open":false}}' ) &
writer=$!
start=$(date +%s)
call GET "/v1/changes?after=$next&wait=5" "${auth[@]}" --max-time 10
wait "$writer"
[ "$status" = 200 ] && grep -q '"key":"door"' "$out/b" && [ $(( $(date +%s) - start )) -lt 5 ] || fail "poll woken by a write"
next=$(body | sed 's/.*"next":\([0-9]*\).*/\1/')
start=$(date +%s)
call GET "/v1/changes?after=$next&wait=2" "${auth[@]}" --max-time 10
[ "$status" = 200 ] && [ "$(body)" = "{\"changes\":[],\"next\":$next}" ] && [ $(( $(date +%s) - start )) -ge 1 ] || fail "idle poll"
call GET "/v1/changes?wait=26" "${auth[@]}"
[ "$status" = 400 ] || fail "wait 26"

# CORS: a preflight from the allowed origin to any path, a cross-origin GET, another origin.
call OPTIONS /v1/anything -H "Origin: https://PANEL.example" -H "Access-Control-Request-Method: PATCH"
[ "$status" = 204 ] && [ "$(header Access-Control-Allow-Origin)" = "https://PANEL.example" ] \
  && [ "$(header Access-Control-Allow-Methods)" = "GET, PATCH, DELETE" ] \
  && [ "$(header Access-Control-Max-Age)" = 600 ] && [ "$(header Vary)" = Origin ] || fail preflight
call GET /v1/health -H "Origin: https://panel.example"
[ "$(header Access-Control-Allow-Origin)" = "https://panel.example" ] && [ "$(header Access-Control-Expose-Headers)" = Retry-After ] || fail cors-get
call OPTIONS /v1/health -H "Origin: https://evil.example" -H "Access-Control-Request-Method: GET"
[ "$status" = 404 ] && [ -z "$(header Access-Control-Allow-Origin)" ] || fail other-origin

# Failed logins count per client address, which the trusted proxies forward.
for i in $(seq 10); do
  call GET /v1/collections -H "X-Forwarded-For: 203.0.113.9" -H "Authorization: Bearer krv_bad"
  [ "$status" = 401 ] && [ "$(header WWW-Authenticate)" = 'Bearer realm="korvane"' ] || fail "login $i"
done
# The walk skips trusted elements: the address is 203.0.113.9 again. The limit refills one
# attempt every 6 s, which a slow machine can reach between calls: a bad login first empties the
# bucket again, a few rounds at most.
for round in $(seq 20); do
  call GET /v1/collections -H "X-Forwarded-For: 203.0.113.9" -H "Authorization: Bearer krv_bad"
  call GET /v1/collections -H "X-Forwarded-For: 203.0.113.9, 127.0.0.5" "${auth[@]}"
  [ "$status" = 429 ] && break
done
[ "$status" = 429 ] && [ -n "$(header Retry-After)" ] || fail "address limited"
call GET /v1/collections -H "X-Forwarded-For: 203.0.113.10" "${auth[@]}"
[ "$status" = 200 ] || fail "other address"

# Bodies of exactly 4 MiB and one byte more.
python3 -c 'import sys; p="{\"set\":{\"a\":\""; s="\"}}"; sys.stdout.write(p + "x"*(4194304-len(p)-len(s)) + s)' > "$out/exact"
call PATCH /v1/collections/game/world/records/big "${auth[@]}" --data-binary @"$out/exact"
[ "$status" = 400 ] && grep -q RECORD_TOO_LARGE "$out/b" || fail "exact body"
printf ' ' >> "$out/exact"
call PATCH /v1/collections/game/world/records/big "${auth[@]}" --data-binary @"$out/exact"
[ "$status" = 400 ] && [ "$(body)" = '{"error":{"status":400,"reason":"LIMIT_EXCEEDED","message":"request body is larger than 4194304 bytes"}}' ] || fail "body over the limit"

exec {SRV[1]}>&-
wait "$SRV_PID"
rm -rf "$out"
echo ok
