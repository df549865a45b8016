"""Private XMPP servers on loopback, for the demo and the integration tests.

Each server gets its own configuration, data, log and pid files in a
directory of the caller's, listens on 127.0.0.1 and ::1 only, runs in the
foreground as a child process and is stopped by its PID. Nothing of the
system's own service is used or touched.
"""

import os
import shutil
import signal
import socket
import subprocess
import time

COMPONENT_PORT = 5347

PROSODY_CONFIG = """\
-- A private Prosody for componentbot: loopback only, everything in {dir}.
pidfile = "{dir}/prosody.pid"
data_path = "{dir}/data"
certificates = "{dir}/certs"
log = {{ {{ levels = {{ min = "info" }}, to = "file", filename = "{dir}/prosody.log" }} }}
run_as_root = true
interfaces = {{ "127.0.0.1", "::1" }}
c2s_ports = {{ {c2s_port} }}
c2s_interfaces = {{ "127.0.0.1", "::1" }}
c2s_direct_tls_ports = {{}}
legacy_ssl_ports = {{}}
http_ports = {{}}
https_ports = {{}}
component_ports = {{ {component_port} }}
component_interfaces = {{ "127.0.0.1", "::1" }}
-- Plain connections on loopback, for clients without certificates.
c2s_require_encryption = false
allow_unencrypted_plain_auth = true
authentication = "internal_hashed"
modules_enabled = {{ "roster", "saslauth", "disco", "ping", "posix"{extra_modules} }}
modules_disabled = {{ "s2s" }}
{global_options}
{upload_global}
VirtualHost "localhost"

Component "conference.localhost" "muc"
  -- A new room opens at once, without waiting for its owner to configure it.
  muc_room_locking = false
{muc_options}
Component "{domain}"
  component_secret = "{secret}"
{upload_component}"""

# With an upload port: HTTP on it, and the file share service upload.localhost
# that the component's domain may use.
PROSODY_UPLOAD_GLOBAL = """\
http_ports = {{ {port} }}
http_interfaces = {{ "127.0.0.1" }}
http_default_host = "upload.localhost"
http_external_url = "http://127.0.0.1:{port}/"
"""
PROSODY_UPLOAD_COMPONENT = """\
Component "upload.localhost" "http_file_share"
  http_file_share_access = {{ "{domain}" }}
"""

EJABBERD_CONFIG = """\
# A private ejabberd for componentbot: loopback only, everything in {dir}.
hosts:
  - localhost
loglevel: info
log_rotate_count: 0
certfiles: []
listen:
  - port: {c2s_port}
    ip: "127.0.0.1"
    module: ejabberd_c2s
    starttls: false
  - port: {component_port}
    ip: "127.0.0.1"
    module: ejabberd_service
    hosts:
      "{domain}":
        password: "{secret}"
{upload_listen}{extra_listeners}auth_method: anonymous
anonymous_protocol: sasl_anon
acl:
  local:
    user_regexp: ""
{upload_acl}access_rules:
  local:
    allow: local
  c2s:
    allow: all
  announce:
    deny: all
  configure:
    deny: all
  muc_create:
    allow: local
  register:
    deny: all
{upload_access}shaper_rules:
  c2s_shaper: none
  max_user_sessions: 10
modules:
  mod_disco: {{}}
  mod_muc:
    host: conference.localhost
    access_create: muc_create
    default_room_options:
      mam: false
  mod_ping: {{}}
  mod_roster: {{}}
  mod_stream_mgmt: {{}}
{upload_module}"""

# With an upload port: HTTP on it, and the upload service upload.localhost,
# with the access rule that lets the component's domain use it.
EJABBERD_UPLOAD = {
    "upload_listen": """\
  - port: {port}
    ip: "127.0.0.1"
    module: ejabberd_http
    request_handlers:
      /upload: mod_http_upload
""",
    "upload_acl": """\
  component:
    server: "{domain}"
""",
    "upload_access": """\
  upload:
    allow: component
""",
    "upload_module": """\
  mod_http_upload:
    hosts:
      - upload.localhost
    put_url: "http://127.0.0.1:{port}/upload"
    docroot: "{dir}/upload"
    access: upload
""",
}


def wait_for_port(port, timeout, proc=None, host="127.0.0.1"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def port_is_free(port):
    with socket.socket() as s:
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


class Server:
    """A running private server. stop() ends it by its PID."""

    def __init__(self, kind, workdir, proc, log, c2s_port):
        self.kind = kind
        self.workdir = workdir
        self.proc = proc
        self.log = log
        self.c2s_port = c2s_port

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            # The server runs in a process group of its own, started here:
            # end the whole group (ejabberd runs below a shell script).
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)  # whatever of the group is left
        except OSError:
            pass
        self.proc = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def _check_ports(c2s_port):
    for port in (c2s_port, COMPONENT_PORT):
        if not port_is_free(port):
            raise RuntimeError("port %d on 127.0.0.1 is taken; stop whatever listens there first" % port)


def start_prosody(workdir, c2s_port=5222, domain="bot.localhost", secret="secret", users=(), timeout=30,
                  global_options="", muc_options="", upload_port=None, modules=()):
    """Writes a configuration into workdir, registers the (name, password)
    users on host localhost, starts Prosody and waits until both ports listen.
    global_options and muc_options are configuration lines added at the top
    level and to the MUC component. With upload_port, Prosody also serves HTTP
    there, with the file upload service upload.localhost (mod_http_file_share)
    open to the component. `modules` are enabled besides the usual ones."""
    _check_ports(c2s_port)
    workdir = os.path.abspath(workdir)
    os.makedirs(os.path.join(workdir, "data"), exist_ok=True)
    os.makedirs(os.path.join(workdir, "certs"), exist_ok=True)
    config = os.path.join(workdir, "prosody.cfg.lua")
    with open(config, "w") as f:
        upload = {"upload_global": "", "upload_component": ""}
        if upload_port:
            upload = {"upload_global": PROSODY_UPLOAD_GLOBAL.format(port=upload_port),
                      "upload_component": PROSODY_UPLOAD_COMPONENT.format(domain=domain)}
        f.write(PROSODY_CONFIG.format(dir=workdir, c2s_port=c2s_port, component_port=COMPONENT_PORT,
                                      domain=domain, secret=secret, global_options=global_options,
                                      muc_options=muc_options,
                                      extra_modules="".join(', "%s"' % m for m in modules), **upload))
    for name, password in users:
        subprocess.run(["prosodyctl", "--config", config, "register", name, "localhost", password],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    out = open(os.path.join(workdir, "prosody.out"), "wb")
    proc = subprocess.Popen(["prosody", "-F", "--config", config], stdin=subprocess.DEVNULL,
                            stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    server = Server("prosody", workdir, proc, os.path.join(workdir, "prosody.log"), c2s_port)
    ports = (c2s_port, COMPONENT_PORT) + ((upload_port,) if upload_port else ())
    if not all(wait_for_port(port, timeout, proc) for port in ports):
        server.stop()
        raise RuntimeError("Prosody did not start:\n" + server.log_text())
    return server


def start_ejabberd(workdir, c2s_port=5222, domain="bot.localhost", secret="secret", timeout=90,
                   bots_create_rooms=False, upload_port=None, listeners=""):
    """Like start_prosody, for ejabberd: its own node name, spool, logs and
    Erlang cookie; no epmd and no distribution port. Clients log in
    anonymously (SASL ANONYMOUS), since accounts could only be made through
    the distribution port. With bots_create_rooms, the component may create
    rooms too. With upload_port, ejabberd also serves HTTP there, with the
    upload service upload.localhost (mod_http_upload) and an access rule that
    lets the component's domain use it. `listeners` are more entries of the
    listen list, as YAML."""
    _check_ports(c2s_port)
    workdir = os.path.abspath(workdir)
    for sub in ("db", "logs", "upload"):
        os.makedirs(os.path.join(workdir, sub), exist_ok=True)
    config = os.path.join(workdir, "ejabberd.yml")
    with open(config, "w") as f:
        upload = {name: text.format(port=upload_port, domain=domain, dir=workdir) if upload_port else ""
                  for name, text in EJABBERD_UPLOAD.items()}
        config_text = EJABBERD_CONFIG.format(dir=workdir, c2s_port=c2s_port, component_port=COMPONENT_PORT,
                                             domain=domain, secret=secret, extra_listeners=listeners, **upload)
        if bots_create_rooms:
            config_text = config_text.replace("acl:\n", 'acl:\n  bots:\n    server: "%s"\n' % domain, 1).replace(
                "  muc_create:\n    allow: local\n", "  muc_create:\n    - allow: local\n    - allow: bots\n", 1)
        f.write(config_text)
    with open(os.path.join(workdir, "ejabberdctl.cfg"), "w") as f:
        f.write('ERL_OPTIONS="-start_epmd false -dist_listen false -env ERL_CRASH_DUMP_BYTES 0"\n')
    user = {}
    if os.geteuid() == 0:
        # ejabberdctl runs the server only as the ejabberd user: start it as
        # that user here, so that it stays in this process group.
        subprocess.run(["chown", "-R", "ejabberd:ejabberd", workdir], check=True)
        os.chmod(workdir, 0o755)
        user = {"user": "ejabberd", "group": "ejabberd", "extra_groups": []}
    env = dict(os.environ, HOME=workdir, EJABBERD_PID_PATH=os.path.join(workdir, "ejabberd.pid"))
    ctl = ["ejabberdctl", "--config-dir", workdir, "--config", config, "--logs", os.path.join(workdir, "logs"),
           "--spool", os.path.join(workdir, "db"), "--node", "componentbot@localhost"]
    out = open(os.path.join(workdir, "ejabberd.out"), "wb")
    proc = subprocess.Popen(ctl + ["foreground"], stdin=subprocess.DEVNULL, stdout=out,
                            stderr=subprocess.STDOUT, env=env, cwd=workdir, start_new_session=True, **user)
    server = Server("ejabberd", workdir, proc, os.path.join(workdir, "logs", "ejabberd.log"), c2s_port)
    ports = (c2s_port, COMPONENT_PORT) + ((upload_port,) if upload_port else ())
    if not all(wait_for_port(port, timeout, proc) for port in ports):
        server.stop()
        raise RuntimeError("ejabberd did not start:\n" + server.log_text() + _read(os.path.join(workdir, "ejabberd.out")))
    return server


def _read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def remove(workdir):
    shutil.rmtree(workdir, ignore_errors=True)
