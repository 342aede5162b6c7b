#!/usr/bin/env bash
# Peer for bench/send_folder/run: a shell loop that mails each file of a folder with msmtp
# (one msmtp process and one connection per mail, STARTTLS and AUTH from the given
# configuration), the same message shape as the program: plain and HTML alternatives and
# the file attached in base64. Prints mails=... seconds=... for the loop.
# Usage: msmtp_peer.sh FILES_DIR MSMTP_CONFIG
set -euo pipefail
files=$1
config=$2
count=0
start=$(date +%s%N)
for path in "$files"/*; do
  name=${path##*/}
  base=${name%.*}
  case $name in
    *.txt) kind=text/plain ;;
    *) kind=application/octet-stream ;;
  esac
  msmtp -C "$config" client@example.test <<MAIL
From: Shop Team <shop@example.test>
To: client@example.test
Subject: File $name
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="mixed-b0undary"

--mixed-b0undary
Content-Type: multipart/alternative; boundary="alt-b0undary"

--alt-b0undary
Content-Type: text/plain; charset=utf-8

Hello, here is $base.
--alt-b0undary
Content-Type: text/html; charset=utf-8

<p>Hello, here is $base.</p>
--alt-b0undary--
--mixed-b0undary
Content-Type: $kind; name="$name"
Content-Disposition: attachment; filename="$name"
Content-Transfer-Encoding: base64

$(base64 "$path")
--mixed-b0undary--
MAIL
  count=$((count + 1))
done
end=$(date +%s%N)
awk -v n="$count" -v ns="$((end - start))" 'BEGIN {printf "mails=%d seconds=%.6f\n", n, ns / 1e9}'
