"""Certificates for TLS tests, made with the openssl command in a directory
of the caller's: a private CA, and server certificates it signs for a name,
valid now or expired."""

import os
import subprocess

_CA_CONFIG = """\
[ ca ]
default_ca = test_ca
[ test_ca ]
database = {dir}/index.txt
new_certs_dir = {dir}
serial = {dir}/serial
default_md = sha256
policy = any_name
copy_extensions = copy
unique_subject = no
[ any_name ]
commonName = supplied
"""


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class CA:
    """A CA of its own in `directory`: ca.pem (its certificate) and ca.key."""

    def __init__(self, directory, name="componentbot test CA"):
        self.dir = os.path.abspath(directory)
        os.makedirs(self.dir, exist_ok=True)
        self.cert = os.path.join(self.dir, "ca.pem")
        self.key = os.path.join(self.dir, "ca.key")
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=" + name,
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=self.dir)
        with open(os.path.join(self.dir, "ca.cnf"), "w") as f:
            f.write(_CA_CONFIG.format(dir=self.dir))
        open(os.path.join(self.dir, "index.txt"), "w").close()
        with open(os.path.join(self.dir, "serial"), "w") as f:
            f.write("1000\n")
        self._count = 0

    def issue(self, name, expired=False, ip=None):
        """A certificate and key for host `name` (and address `ip`); returns
        (certificate path, key path). An expired one was valid for one day
        of 2020."""
        self._count += 1
        base = os.path.join(self.dir, "server%d" % self._count)
        alt = "subjectAltName=DNS:" + name + (",IP:" + ip if ip else "")
        _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + name, "-addext", alt,
                 "-addext", "extendedKeyUsage=serverAuth", cwd=self.dir)
        dates = ["-startdate", "20200101000000Z", "-enddate", "20200102000000Z"] if expired else ["-days", "1"]
        _openssl("ca", "-batch", "-notext", "-config", os.path.join(self.dir, "ca.cnf"), "-cert", self.cert,
                 "-keyfile", self.key, "-in", base + ".csr", "-out", base + ".pem", *dates, cwd=self.dir)
        return base + ".pem", base + ".key"
