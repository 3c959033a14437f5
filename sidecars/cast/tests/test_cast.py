"""The cast sidecar: its rules, the device cache over an injected clock, the SSDP search against a
responder on loopback, and the whole app under uvicorn driving a fake DLNA renderer that speaks
the description and SOAP protocols and keeps its transport state."""

import asyncio
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "test_support"))
from sidecar_testing import LogLines, UvicornApp, assert_loopback_hosts_only, free_port, load_app  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from fake_devices import FakeRenderer, SsdpResponder  # noqa: E402,F401
import fake_chromecast  # noqa: E402
from fake_chromecast import Cast94, FakeChromecast  # noqa: E402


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
    assert "ST: urn:schemas-upnp-org:device:MediaRenderer:1" in responder.searches[0][0]
    assert 'MAN: "ssdp:discover"' in responder.searches[0][0]
    assert devices == [
        {"id": "dlna-uuid:tv-1", "name": "Linux/5.10 UPnP/1.0 BigTV/3", "type": "dlna", "model": "BigTV/3",
         "ip": "10.0.0.5", "port": 49152, "location": "http://10.0.0.5:49152/desc.xml"},
        {"id": "dlna-uuid:box", "name": "DLNA Renderer (10.0.0.6)", "type": "dlna", "model": "DLNA Renderer",
         "ip": "10.0.0.6", "port": 80, "location": "http://10.0.0.6/d.xml"},
    ]


# ---------------------------------------------------------------------------------------------
# The app under uvicorn


def wrapped_app(tmp_path, env, discovery):
    """The real app under uvicorn with Chromecast discovery replaced by the expression `discovery`
    (tests never send mDNS)."""
    real = Path(__file__).resolve().parents[1] / "app.py"
    (tmp_path / "app.py").write_text(
        "import importlib.util, os, sys\n"
        f"sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})\n"
        "import fake_chromecast\n"
        f"spec = importlib.util.spec_from_file_location('cast_real', {str(real)!r})\n"
        "real = importlib.util.module_from_spec(spec)\n"
        "spec.loader.exec_module(real)\n"
        f"real.discover_chromecasts = {discovery}\n"
        "app = real.app\n"
    )
    return UvicornApp("cast", env, tmp_path / "log.txt", cwd=tmp_path)


def test_app_drives_a_dlna_renderer(tmp_path):
    renderer = FakeRenderer()
    responder = SsdpResponder(
        [{"LOCATION": renderer.location, "USN": "uuid:den::urn:schemas-upnp-org:device:MediaRenderer:1",
          "SERVER": "Linux UPnP/1.0 DenTV/1"}]
    )
    env = {"CAST_SSDP_ADDRESS": "127.0.0.1", "CAST_SSDP_PORT": str(responder.port), "CAST_DLNA_SCAN_TIMEOUT": "1"}
    app = wrapped_app(tmp_path, env, "lambda timeout: ([], None)")
    try:
        assert app.wait_healthy(), app.log()
        assert app.request("GET", "/health") == (200, {"status": "ok", "chromecast": True, "dlna": True})
        assert_loopback_hosts_only(app)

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


def test_app_drives_a_chromecast_through_pychromecast(tmp_path):
    receiver = FakeChromecast(tmp_path)
    uuid = "8c2f3d5e-0d1c-4f41-9a4e-7d3b2a1c0f99"
    env = {"CAST_SSDP_ADDRESS": "127.0.0.1", "CAST_SSDP_PORT": str(free_port()), "CAST_DLNA_SCAN_TIMEOUT": "0.2",
           "FAKE_CAST_PORT": str(receiver.port)}
    # Discovery hands over the receiver as pychromecast 9.4 would; the rest is the real socket client.
    app = wrapped_app(tmp_path, env, f"lambda timeout: ([fake_chromecast.Cast94({uuid!r}, 'Lounge TV', '', "
                                     "'127.0.0.1', int(os.environ['FAKE_CAST_PORT']))], None)")
    try:
        assert app.wait_healthy(), app.log()
        status, body = app.request("GET", "/devices")
        assert body == {"devices": [{"id": f"chromecast-{uuid}", "name": "Lounge TV", "type": "chromecast",
                                     "model": "Chromecast", "ip": "127.0.0.1", "port": receiver.port,
                                     "location": ""}]}, body

        url = "http://127.0.0.1:9/api/cast-media/id/file/media.mkv"
        status, body = app.request("POST", "/play", {"device_id": f"chromecast-{uuid}", "media_url": url, "image_id": 7})
        assert status == 200, (body, app.log())
        assert body == {"success": True, "device_id": f"chromecast-{uuid}", "device_name": "Lounge TV",
                        "device_type": "chromecast", "device_host": "127.0.0.1", "media_url": url}
        # Launch of the Default Media Receiver, then the load on its transport.
        assert "LAUNCH" in receiver.kinds(fake_chromecast.NS_RECEIVER)
        assert receiver.sent(fake_chromecast.NS_RECEIVER)[receiver.kinds(fake_chromecast.NS_RECEIVER).index("LAUNCH")][1][
            "appId"] == "CC1AD845"
        loads = [data for dest, data in receiver.sent(fake_chromecast.NS_MEDIA) if data["type"] == "LOAD"]
        assert len(loads) == 1 and loads[0]["autoplay"] is True and loads[0]["sessionId"] == "session-7"
        assert {k: loads[0]["media"][k] for k in ("contentId", "contentType", "streamType")} == {
            "contentId": url, "contentType": "video/x-matroska", "streamType": "BUFFERED"}
        assert loads[0]["media"]["metadata"]["title"] == "Tessara #7"
        assert (fake_chromecast.TRANSPORT, {"type": "CONNECT"}) in [
            (dest, {"type": data["type"]}) for dest, data in receiver.sent(fake_chromecast.NS_CONNECTION)]

        status, body = app.request("GET", "/status")
        assert body == {"status": "playing", "active": True, "position": 0, "current_time": 0, "duration": 100.0,
                        "volume": 0.5, "title": "Tessara #7", "device_id": f"chromecast-{uuid}",
                        "device_name": "Lounge TV"}, body

        def eventually(pred):
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                if pred():
                    return True
                time.sleep(0.05)
            return False

        def settles(key, value):
            return eventually(lambda: app.request("GET", "/status")[1][key] == value)

        assert app.request("POST", "/control", {"action": "pause"})[0] == 200
        assert settles("status", "paused")
        assert app.request("POST", "/control", {"action": "play"})[0] == 200
        assert settles("status", "playing")
        assert app.request("POST", "/control", {"action": "seek", "value": 61.5})[0] == 200
        assert settles("position", 61.5)
        assert app.request("POST", "/control", {"action": "volume", "value": 0.25})[0] == 200
        assert settles("volume", 0.25)
        assert app.request("POST", "/control", {"action": "volume", "value": 1.7})[0] == 200
        assert settles("volume", 1.0)
        commands = [data for _, data in receiver.sent(fake_chromecast.NS_MEDIA) if data["type"] != "GET_STATUS"]
        assert [c["type"] for c in commands] == ["LOAD", "PAUSE", "PLAY", "SEEK"]
        assert all(c["mediaSessionId"] == 1 for c in commands[1:])
        assert commands[3]["currentTime"] == 61.5
        assert receiver.sent(fake_chromecast.NS_RECEIVER)[-1][1]["volume"] == {"level": 1.0}

        # Played to its end on the device: the session stays and reads idle.
        receiver.finish()
        assert settles("status", "idle")
        assert app.request("GET", "/status")[1]["active"] is True

        assert app.request("POST", "/stop") == (200, {"success": True, "status": "idle"})
        # The answer does not wait for the device to read what was sent last.
        assert eventually(lambda: receiver.kinds(fake_chromecast.NS_MEDIA)[-1] == "STOP")
        assert eventually(lambda: "CLOSE" in receiver.kinds(fake_chromecast.NS_CONNECTION))
        assert "position" not in app.request("GET", "/status")[1]
    finally:
        app.stop()
        receiver.close()
