#!/bin/sh
# Fails when groff has anything to say about a manual page (bad requests, unknown escapes,
# lines it cannot break), the way lintian checks them.
#   check-manpages.sh PAGE.1…
status=0
for page in "$@"; do
    msg=$(LC_ALL=C.UTF-8 groff -k -man -ww -z -rLL=80n -Tutf8 "$page" 2>&1)
    if [ -n "$msg" ] || [ ! -s "$page" ]; then
        echo "$page:"
        echo "${msg:-empty or missing}"
        status=1
    fi
done
exit $status
