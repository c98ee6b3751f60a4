"""Test certificates made with the openssl command: a CA, a second CA nobody trusts, server
certificates with SANs, client certificates with and without an allowed SAN, an expired one.

Pki(dir) makes them all at once; each is a (cert, key) pair of paths. Keys are EC P-256, except
where a test needs RSA.
"""

import os
import subprocess
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # libxcrypt's bcrypt, the same the server checks with


def openssl(*args, cwd=None):
    r = subprocess.run(["openssl"] + list(args), capture_output=True, timeout=60, cwd=cwd)
    assert r.returncode == 0, (args, r.stderr.decode(errors="replace"))
    return r.stdout


def bcrypt_hash(password, cost=4):
    """A bcrypt hash ($2b$) of `password`; cost 4 keeps the tests quick."""
    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << cost))


class Pki:
    def __init__(self, directory):
        self.dir = str(directory)
        os.makedirs(self.dir, exist_ok=True)
        self.ca = self._ca("ca", "brannock test CA")
        self.other_ca = self._ca("other-ca", "untrusted CA")
        self.server = self.issue("server", "localhost", ["DNS:localhost", "IP:127.0.0.1"])
        self.client = self.issue("client", "scraper", ["DNS:scraper.example"], client=True)
        self.intruder = self.issue("intruder", "intruder", ["DNS:intruder.example"], client=True)
        self.stranger = self.issue("stranger", "scraper", ["DNS:scraper.example"], client=True,
                                   ca=self.other_ca)
        self.expired = self.expired_client("expired", ["DNS:scraper.example"])

    def path(self, name):
        return os.path.join(self.dir, name)

    def _key(self, name):
        key = self.path(name + ".key")
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key)
        return key

    def _ca(self, name, subject):
        key = self._key(name)
        cert = self.path(name + ".crt")
        openssl("req", "-x509", "-new", "-key", key, "-subj", "/CN=" + subject, "-days", "30",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", cert)
        return cert, key

    def _ext(self, name, sans, client):
        ext = self.path(name + ".ext")
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\n")
            f.write("extendedKeyUsage=%s\n" % ("clientAuth" if client else "serverAuth"))
            f.write("subjectAltName=%s\n" % ",".join(sans))
        return ext

    def issue(self, name, cn, sans, client=False, ca=None):
        """A certificate for `cn` with the SANs given ("DNS:x", "IP:1.2.3.4"), signed by `ca`
        (the trusted CA by default); returns (cert, key)."""
        ca_cert, ca_key = ca or self.ca
        key = self._key(name)
        csr = self.path(name + ".csr")
        cert = self.path(name + ".crt")
        openssl("req", "-new", "-key", key, "-subj", "/CN=" + cn, "-out", csr)
        openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
                "-days", "30", "-extfile", self._ext(name, sans, client), "-out", cert)
        return cert, key

    def expired_client(self, name, sans):
        """A client certificate of the trusted CA whose validity ended in 2020."""
        ca_cert, ca_key = self.ca
        key = self._key(name)
        csr = self.path(name + ".csr")
        cert = self.path(name + ".crt")
        db = self.path("ca-db")
        os.makedirs(db, exist_ok=True)
        open(os.path.join(db, "index.txt"), "w").close()
        with open(os.path.join(db, "serial"), "w") as f:
            f.write("1000\n")
        conf = self.path("ca.cnf")
        with open(conf, "w") as f:
            f.write("[ca]\ndefault_ca=test\n[test]\ndir=%s\ndatabase=$dir/index.txt\n"
                    "serial=$dir/serial\nnew_certs_dir=$dir\ndefault_md=sha256\n"
                    "policy=any\ncopy_extensions=none\n[any]\ncommonName=supplied\n" % db)
        openssl("req", "-new", "-key", key, "-subj", "/CN=scraper", "-out", csr)
        openssl("ca", "-batch", "-config", conf, "-cert", ca_cert, "-keyfile", ca_key,
                "-in", csr, "-out", cert, "-startdate", "20200101000000Z",
                "-enddate", "20200102000000Z", "-extfile", self._ext(name, sans, True),
                "-notext")
        return cert, key
