"""nginx on 127.0.0.1 serving a test's files, for the profile commands' tests."""
import os
import socket
import sys
import subprocess
import time

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
from free_port import free_port  # noqa: E402

CONFIG = """
{user}
worker_processes 1;
error_log {root}/error.log;
pid {root}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  access_log {root}/access.log;
  client_body_temp_path {root}/tmp;
  proxy_temp_path {root}/tmp;
  fastcgi_temp_path {root}/tmp;
  uwsgi_temp_path {root}/tmp;
  scgi_temp_path {root}/tmp;
  server {{
    listen 127.0.0.1:{port};
    root {root}/www;
    {locations}
  }}
}}
"""


class Nginx:
    """Serves `root`/www; `locations` is nginx text inside the server block."""

    def __init__(self, root, locations=""):
        self.root = os.path.abspath(root)
        self.www = os.path.join(self.root, "www")
        os.makedirs(self.www, exist_ok=True)
        os.makedirs(os.path.join(self.root, "tmp"), exist_ok=True)
        self.port = free_port()
        conf = os.path.join(self.root, "nginx.conf")
        with open(conf, "w", encoding="utf-8") as f:
            # As root, the workers would drop to a user that cannot read the test's folder.
            user = "user root;" if os.geteuid() == 0 else ""
            f.write(CONFIG.format(root=self.root, port=self.port, user=user,
                                  locations=locations))
        self.process = subprocess.Popen(["nginx", "-p", self.root, "-c", conf,
                                         "-g", "daemon off;"], stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.process.poll() is not None:
                    break
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("nginx did not start")

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def serve(self, name, text):
        path = os.path.join(self.www, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def requests(self):
        """The request lines of the access log so far."""
        path = os.path.join(self.root, "access.log")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [line.split('"')[1] for line in f if '"' in line]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()
