# Sourced by the benches of this folder: start_test_server WORK [SERVER OPTIONS...] makes a CA
# and a certificate for localhost in WORK/tls, starts the SMTP test server with one user on
# loopback (messages in WORK/received) and sets tls, user, password, received, server_pid and
# port. stop_test_server ends it (the server ends when its input closes).

start_test_server() {
  local work=$1
  shift
  tls=$work/tls
  mkdir -p "$tls"
  (
    cd "$tls"
    key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    openssl req -x509 "${key[@]}" -keyout ca.key -out ca.pem -days 2 -subj "/CN=Envelorix Bench CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
    openssl req "${key[@]}" -keyout server.key -out server.csr -subj "/CN=localhost"
    printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile server.ext
  ) >/dev/null 2>&1

  user=mailer
  password=$(openssl rand -hex 12)
  received=$work/received
  mkdir -p "$received"
  mkfifo "$work/server.in"
  # Debian's aiosmtpd is installed for the system interpreter only.
  /usr/bin/python3 "$root/tests/support/smtp_test_server.py" --folder "$received" \
    --cert "$tls/server.pem" --key "$tls/server.key" --untrusted-cert "$tls/server.pem" --untrusted-key "$tls/server.key" \
    --user "$user:$password" "$@" <"$work/server.in" >"$work/server.ports" 2>"$work/server.log" &
  server_pid=$!
  exec 3>"$work/server.in"
  for _ in $(seq 200); do grep -q starttls "$work/server.ports" 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's/.*"starttls": *\([0-9]*\).*/\1/p' "$work/server.ports")
  [ -n "$port" ] || { echo "the SMTP server did not start:" >&2; cat "$work/server.log" >&2; return 1; }
}

stop_test_server() {
  exec 3>&- 2>/dev/null || true
  if [ -n "${server_pid:-}" ]; then
    for _ in $(seq 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$server_pid" 2>/dev/null || true
  fi
}
