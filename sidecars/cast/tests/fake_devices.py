"""Fake DLNA devices for the cast sidecar's tests: a media renderer speaking the description and
AVTransport/RenderingControl SOAP protocols over HTTP and keeping its transport state, and an SSDP
responder answering M-SEARCH either on a loopback port or on the real multicast group.

Run as a program it starts both on one address and serves until killed, so a test can put the
device in a network namespace of its own:

    python3 fake_devices.py --host 10.77.0.2 --port 49152 --multicast --save DIR

With --save the renderer fetches the media it is told to play, as a real one does, and keeps the
body in DIR. GET /test/state on the renderer's port answers what it was sent and what it fetched;
POST /test/stop stops playback as the device's own remote would.
"""

import argparse
import hashlib
import http.server
import json
import socket
import struct
import sys
import threading
import urllib.error
import urllib.request
import xml.etree.ElementTree as ElementTree
from pathlib import Path

SSDP_GROUP = "239.255.255.250"
SSDP_PORT = 1900
RENDERER_USN = "uuid:den::urn:schemas-upnp-org:device:MediaRenderer:1"
RENDERER_SERVER = "Linux UPnP/1.0 DenTV/1"


class FakeRenderer:
    """A DLNA media renderer: a device description and AVTransport/RenderingControl SOAP control."""

    def __init__(self, host="127.0.0.1", port=0, save_dir=None):
        self.state = "NO_MEDIA_PRESENT"
        self.uri = None
        self.metadata = None
        self.position = "0:00:00"
        self.volume = 30
        self.actions = []
        self.fetches = []
        self.save_dir = Path(save_dir) if save_dir else None
        self.lock = threading.Lock()
        self.ready = threading.Event()  # set once whatever answers for the device is in place
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def reply(self, body, content_type):
                self.send_response(200)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path == "/test/state":
                    if not outer.ready.is_set():
                        self.send_error(503)
                        return
                    self.reply(json.dumps(outer.test_state()).encode(), "application/json")
                    return
                self.reply(outer.description().encode(), "text/xml")

            def do_POST(self):
                data = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
                if self.path == "/test/stop":
                    with outer.lock:
                        outer.state = "STOPPED"
                    self.reply(b"{}", "application/json")
                    return
                action = self.headers["SOAPAction"].strip('"').split("#")[1]
                self.reply(outer.soap(action, data).encode(), 'text/xml; charset="utf-8"')

        self.server = http.server.ThreadingHTTPServer((host, port), Handler)
        self.host = host
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def location(self):
        return f"http://{self.host}:{self.port}/description.xml"

    def description(self):
        return (
            '<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>'
            "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
            "<friendlyName>Den TV</friendlyName><serviceList>"
            "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
            "<controlURL>/upnp/control/AVTransport1</controlURL></service>"
            "<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>"
            "<controlURL>/upnp/control/RenderingControl1</controlURL></service>"
            "</serviceList></device></root>"
        )

    def soap(self, action, data):
        # Arguments as a renderer reads them: the envelope parsed, the text unescaped.
        fields = {e.tag.rsplit("}", 1)[-1]: e.text for e in ElementTree.fromstring(data).iter()}

        def arg(name):
            return fields.get(name)

        out = ""
        with self.lock:
            self.actions.append((action, data))
            if action == "SetAVTransportURI":
                self.uri, self.metadata, self.state = arg("CurrentURI"), arg("CurrentURIMetaData"), "STOPPED"
            elif action == "Play":
                self.state = "PLAYING"
                if self.save_dir is not None and self.uri:
                    threading.Thread(target=self.fetch, args=(self.uri,), daemon=True).start()
            elif action == "Pause":
                self.state = "PAUSED_PLAYBACK"
            elif action == "Stop":
                self.state = "STOPPED"
            elif action == "Seek":
                self.position = arg("Target")
            elif action == "SetVolume":
                self.volume = int(arg("DesiredVolume"))
            elif action == "GetTransportInfo":
                out = f"<CurrentTransportState>{self.state}</CurrentTransportState>"
            elif action == "GetPositionInfo":
                out = f"<RelTime>{self.position}</RelTime><TrackDuration>0:01:40</TrackDuration>"
            elif action == "GetVolume":
                out = f"<CurrentVolume>{self.volume}</CurrentVolume>"
        return (
            '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
            f'<u:{action}Response xmlns:u="urn:x">{out}</u:{action}Response></s:Body></s:Envelope>'
        )

    def fetch(self, url):
        """GET of the media as a renderer makes it: no credential, no proxy."""
        record = {"url": url}
        try:
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            with opener.open(url, timeout=60) as response:
                body = response.read()
                record.update(status=response.status, content_type=response.headers.get("Content-Type"))
        except urllib.error.HTTPError as e:
            body = e.read()
            record["status"] = e.code
        except OSError as e:
            body = b""
            record["error"] = str(e)
        record["bytes"] = len(body)
        record["sha256"] = hashlib.sha256(body).hexdigest()
        with self.lock:
            index = len(self.fetches)
            saved = self.save_dir / f"fetch-{index}"
            saved.write_bytes(body)
            record["saved"] = str(saved)
            self.fetches.append(record)

    def test_state(self):
        with self.lock:
            return {
                "state": self.state,
                "uri": self.uri,
                "metadata": self.metadata,
                "actions": [action for action, _ in self.actions],
                "fetches": list(self.fetches),
            }

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def ssdp_answer(headers):
    lines = "".join(f"{k}: {v}\r\n" for k, v in headers.items())
    return f"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n{lines}\r\n".encode()


class SsdpResponder:
    """Answers every M-SEARCH for a media renderer with the given header blocks: on a loopback port
    of its own, or, given `multicast_interface` (an address of this host), as a device does, on port
    1900 of the SSDP multicast group joined on that interface."""

    def __init__(self, answers, multicast_interface=None):
        self.answers = answers
        self.searches = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if multicast_interface is None:
            self.sock.bind(("127.0.0.1", 0))
        else:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.sock.bind(("", SSDP_PORT))
            membership = struct.pack("4s4s", socket.inet_aton(SSDP_GROUP), socket.inet_aton(multicast_interface))
            self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                data, addr = self.sock.recvfrom(4096)
            except OSError:
                continue
            text = data.decode(errors="replace")
            self.searches.append((text, addr))
            if "M-SEARCH" in text and "MediaRenderer:1" in text:
                for headers in self.answers:
                    self.sock.sendto(ssdp_answer(headers), addr)

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--multicast", action="store_true")
    parser.add_argument("--save")
    args = parser.parse_args()
    renderer = FakeRenderer(args.host, args.port, args.save)
    responder = SsdpResponder(
        [{"LOCATION": renderer.location, "USN": RENDERER_USN, "SERVER": RENDERER_SERVER}],
        multicast_interface=args.host if args.multicast else None,
    )
    renderer.ready.set()
    print(json.dumps({"renderer_port": renderer.port, "ssdp_port": responder.port}), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
