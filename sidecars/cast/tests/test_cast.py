"""The cast sidecar: its rules, the device cache over an injected clock, the SSDP search against a
responder on loopback, and the whole app under uvicorn driving a fake DLNA renderer that speaks
the description and SOAP protocols and keeps its transport state."""

import asyncio
import http.server
import xml.etree.ElementTree as ElementTree
import socket
import sys
import threading
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "test_support"))
from sidecar_testing import LogLines, UvicornApp, load_app  # noqa: E402


# ---------------------------------------------------------------------------------------------
# Fakes


class FakeRenderer:
    """A DLNA media renderer: a device description and AVTransport/RenderingControl SOAP control."""

    def __init__(self):
        self.state = "NO_MEDIA_PRESENT"
        self.uri = None
        self.metadata = None
        self.position = "0:00:00"
        self.volume = 30
        self.actions = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                body = outer.description().encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                data = self.rfile.read(int(self.headers["Content-Length"])).decode()
                action = self.headers["SOAPAction"].strip('"').split("#")[1]
                body = outer.soap(action, data).encode()
                self.send_response(200)
                self.send_header("Content-Type", 'text/xml; charset="utf-8"')
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def location(self):
        return f"http://127.0.0.1:{self.port}/description.xml"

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

        self.actions.append((action, data))
        out = ""
        if action == "SetAVTransportURI":
            self.uri, self.metadata, self.state = arg("CurrentURI"), arg("CurrentURIMetaData"), "STOPPED"
        elif action == "Play":
            self.state = "PLAYING"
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

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class SsdpResponder:
    """Answers every M-SEARCH for a media renderer with the given header blocks."""

    def __init__(self, answers):
        self.answers = answers
        self.searches = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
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
            text = data.decode()
            self.searches.append(text)
            if "M-SEARCH" in text and "MediaRenderer:1" in text:
                for headers in self.answers:
                    lines = "".join(f"{k}: {v}\r\n" for k, v in headers.items())
                    self.sock.sendto(f"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\n{lines}\r\n".encode(), addr)

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


# ---------------------------------------------------------------------------------------------
# Rules


@pytest.fixture
def cast():
    return load_app("cast")


def test_rules(cast):
    assert cast.content_type_for("http://h:1/api/cast-media/x/file/media.MKV") == "video/x-matroska"
    assert cast.content_type_for("http://h:1/api/settings/transcode/stream/x/playlist.m3u8") == "video/mp4"
    assert cast.content_type_for("http://h:1/media.mp3?x=1.png") == "audio/mpeg"
    assert cast.content_type_for("http://h:1/noext") == "video/mp4"
    assert cast.seek_target(3725.9) == "01:02:05"
    assert cast.seek_target(59.99) == "00:00:59"
    assert cast.clamp_volume(1.7) == 1.0 and cast.clamp_volume(-2) == 0.0
    assert cast.play_title(7, None) == "Tessara #7"
    assert cast.play_title(7, "") == "Tessara #7"
    assert cast.play_title(7, "Film") == "Film"
    assert cast.play_title(None, "Film") == "Tessara Cast"
    assert cast.play_title(0, "Film") == "Tessara Cast"
    assert cast.server_model("Linux/5.10 UPnP/1.0 Renderer/2.1") == "Renderer/2.1"
    assert cast.server_model("Linux UPnP/1.0 DLNADOC/1.50") == "Linux"
    assert cast.server_model("UPnP/1.0") == "DLNA Renderer"
    assert cast.didl_lite("http://h/a?x=1&y=2", "Tom & Jerry <1>", "video/mp4") == (
        '<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
        'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">'
        '<item id="0" parentID="-1" restricted="1"><dc:title>Tom &amp; Jerry &lt;1&gt;</dc:title>'
        "<upnp:class>object.item.videoItem</upnp:class>"
        '<res protocolInfo="http-get:*:video/mp4:*">http://h/a?x=1&amp;y=2</res></item></DIDL-Lite>'
    )
    assert cast.didl_lite("u", "t", "video/mp4", "s'1").endswith(
        '<res protocolInfo="http-get:*:text/vtt:*">s&apos;1</res></item></DIDL-Lite>'
    )


class Cast94:
    """A cast as pychromecast 9.4 gives it (no cast_info)."""

    def __init__(self, uuid, name, model, host, port):
        self.uuid, self.name, self.model_name = uuid, name, model

        class Socket:
            pass

        self.socket_client = Socket()
        self.socket_client.host, self.socket_client.port = host, port


def test_one_scan_per_cache_period_and_refresh_always_scans(cast):
    now = [1000.0]
    scans = []
    cast.monotonic = lambda: now[0]
    cast.DLNA_AVAILABLE = False
    cast.CHROMECAST_AVAILABLE = True

    def discover(timeout):
        scans.append(timeout)
        return [Cast94("u-1", "Lounge", "", "10.0.0.9", 8009)], None

    cast.discover_chromecasts = discover
    expected = [
        {"id": "chromecast-u-1", "name": "Lounge", "type": "chromecast", "model": "Chromecast",
         "ip": "10.0.0.9", "port": 8009, "location": ""}
    ]
    with LogLines(cast.logger) as log:
        assert asyncio.run(cast.get_devices()) == expected
    assert "Found 1 Chromecast(s)" in log.texts("INFO")
    assert list(expected[0]) == ["id", "name", "type", "model", "ip", "port", "location"]
    now[0] += 30
    asyncio.run(cast.get_devices())
    assert len(scans) == 1
    now[0] += 0.5
    asyncio.run(cast.get_devices())
    assert len(scans) == 2
    asyncio.run(cast.refresh_devices())
    assert len(scans) == 3

    def broken(timeout):
        raise OSError("no network")

    cast.discover_chromecasts = broken
    with LogLines(cast.logger) as log:
        assert asyncio.run(cast.refresh_devices()) == []
    assert "Chromecast scan failed: no network" in log.texts("WARNING")


def test_ssdp_answers_become_renderers(cast):
    responder = SsdpResponder(
        [
            {"LOCATION": "http://10.0.0.5:49152/desc.xml", "USN": "uuid:tv-1::urn:schemas-upnp-org:device:MediaRenderer:1",
             "SERVER": "Linux/5.10 UPnP/1.0 BigTV/3"},
            {"LOCATION": "http://10.0.0.5:49152/desc.xml", "USN": "uuid:tv-1::urn:schemas-upnp-org:service:AVTransport:1"},
            {"USN": "uuid:no-location"},
            {"LOCATION": "http://10.0.0.6/d.xml", "USN": "uuid:box"},
            {"LOCATION": "http://10.0.0.7/d.xml", "USN": ""},
        ]
    )
    try:
        cast.CHROMECAST_AVAILABLE = False
        cast.SSDP_ADDRESS, cast.SSDP_PORT, cast.DLNA_SCAN_TIMEOUT = "127.0.0.1", responder.port, 1.0
        devices = asyncio.run(cast.refresh_devices())
    finally:
        responder.close()
    assert "ST: urn:schemas-upnp-org:device:MediaRenderer:1" in responder.searches[0]
    assert 'MAN: "ssdp:discover"' in responder.searches[0]
    assert devices == [
        {"id": "dlna-uuid:tv-1", "name": "Linux/5.10 UPnP/1.0 BigTV/3", "type": "dlna", "model": "BigTV/3",
         "ip": "10.0.0.5", "port": 49152, "location": "http://10.0.0.5:49152/desc.xml"},
        {"id": "dlna-uuid:box", "name": "DLNA Renderer (10.0.0.6)", "type": "dlna", "model": "DLNA Renderer",
         "ip": "10.0.0.6", "port": 80, "location": "http://10.0.0.6/d.xml"},
    ]


# ---------------------------------------------------------------------------------------------
# The app under uvicorn


def test_app_drives_a_dlna_renderer(tmp_path):
    renderer = FakeRenderer()
    responder = SsdpResponder(
        [{"LOCATION": renderer.location, "USN": "uuid:den::urn:schemas-upnp-org:device:MediaRenderer:1",
          "SERVER": "Linux UPnP/1.0 DenTV/1"}]
    )
    env = {"CAST_SSDP_ADDRESS": "127.0.0.1", "CAST_SSDP_PORT": str(responder.port), "CAST_DLNA_SCAN_TIMEOUT": "1"}
    # The real app with Chromecast discovery replaced: tests never send mDNS.
    real = Path(__file__).resolve().parents[1] / "app.py"
    (tmp_path / "app.py").write_text(
        "import importlib.util\n"
        f"spec = importlib.util.spec_from_file_location('cast_real', {str(real)!r})\n"
        "real = importlib.util.module_from_spec(spec)\n"
        "spec.loader.exec_module(real)\n"
        "real.discover_chromecasts = lambda timeout: ([], None)\n"
        "app = real.app\n"
    )
    app = UvicornApp("cast", env, tmp_path / "log.txt", cwd=tmp_path)
    try:
        assert app.wait_healthy(), app.log()
        assert app.request("GET", "/health") == (200, {"status": "ok", "chromecast": True, "dlna": True})
        assert app.request("GET", "/health", host="evil.example")[0] == 400

        assert app.request("POST", "/control", {"action": "pause"}) == (409, {"detail": "No active cast session"})
        assert app.request("GET", "/status") == (200, {"status": "idle", "active": False, "current_time": 0,
                                                       "duration": 0, "volume": 0, "title": None,
                                                       "device_id": None, "device_name": None})
        status, body = app.request("GET", "/devices")
        assert status == 200 and [d["id"] for d in body["devices"]] == ["dlna-uuid:den"], body
        assert app.request("POST", "/play", {"device_id": "dlna-nope", "media_url": "http://h/x.mp4"}) == (
            404, {"detail": "Device not found: dlna-nope"})

        url = "http://127.0.0.1:9/api/cast-media/id/file/media.MKV"
        status, body = app.request("POST", "/play", {"device_id": "dlna-uuid:den", "media_url": url, "image_id": 7,
                                                     "title": "Fish & Chips"})
        assert status == 200, body
        assert body == {"success": True, "device_id": "dlna-uuid:den", "device_name": "Linux UPnP/1.0 DenTV/1",
                        "device_type": "dlna", "device_host": "127.0.0.1", "media_url": url}
        assert renderer.uri == url and renderer.state == "PLAYING"
        assert renderer.metadata == (
            '<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
            'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">'
            '<item id="0" parentID="-1" restricted="1"><dc:title>Fish &amp; Chips</dc:title>'
            "<upnp:class>object.item.videoItem</upnp:class>"
            f'<res protocolInfo="http-get:*:video/x-matroska:*">{url}</res></item></DIDL-Lite>'
        )

        assert app.request("POST", "/control", {"action": "seek", "value": 3725.9})[0] == 200
        assert renderer.position == "01:02:05"
        assert app.request("POST", "/control", {"action": "seek", "value": None}) == (
            400, {"detail": "Seek requires a value"})
        assert app.request("POST", "/control", {"action": "volume"}) == (400, {"detail": "Volume requires a value"})
        assert app.request("POST", "/control", {"action": "rewind"}) == (400, {"detail": "Unknown action: rewind"})
        status, body = app.request("POST", "/control", {"action": "volume", "value": 1.7})
        assert status == 200 and renderer.volume == 100 and body["volume"] == 1.0
        status, body = app.request("POST", "/control", {"action": "pause"})
        assert body["state"] == "paused" and renderer.state == "PAUSED_PLAYBACK"
        assert app.request("POST", "/control", {"action": "play"})[1]["state"] == "playing"

        status, body = app.request("GET", "/status")
        assert body["active"] is True and body["status"] == "playing"
        assert body["position"] == body["current_time"] == 3725.0
        assert body["duration"] == 100.0 and body["device_name"] == "Linux UPnP/1.0 DenTV/1"

        # Stopped from elsewhere: the session stays and reads idle.
        renderer.state = "STOPPED"
        assert app.request("GET", "/status")[1]["status"] == "idle"

        assert app.request("POST", "/stop") == (200, {"success": True, "status": "idle"})
        assert renderer.actions[-1][0] == "Stop"
        assert "position" not in app.request("GET", "/status")[1]
        assert app.request("POST", "/stop") == (200, {"success": True, "status": "idle"})
    finally:
        app.stop()
        responder.close()
        renderer.close()
