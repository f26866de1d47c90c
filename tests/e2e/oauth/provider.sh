#!/bin/sh
# Plays the sign-in provider as the system browser: takes the authorize URL, reads its
# redirect_uri and opens headless Chromium there with the answer the test chose
# ($OAUTH_TEST_RETURN: a query and/or a fragment). The page's final text goes to
# $OAUTH_TEST_DOM. Returns at once, as a browser launcher does.
set -eu
url="$1"
: > "$OAUTH_TEST_DOM.invoked"
redirect=$(printf '%s' "$url" | sed -n 's/.*[?&]redirect_uri=\([^&#]*\).*/\1/p' | sed 's/%3A/:/g; s/%2F/\//g')
profile=$(mktemp -d)
sandbox=""
if [ "$(id -u)" = 0 ]; then sandbox="--no-sandbox"; fi
(
  timeout 60 chromium --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync $sandbox --user-data-dir="$profile" \
    --virtual-time-budget=5000 --dump-dom "$redirect$OAUTH_TEST_RETURN" > "$OAUTH_TEST_DOM.tmp" 2>/dev/null || true
  mv "$OAUTH_TEST_DOM.tmp" "$OAUTH_TEST_DOM"
  rm -rf "$profile"
) < /dev/null > /dev/null 2>&1 &
exit 0
