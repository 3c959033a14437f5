"""Cast Sidecar: finds Chromecast devices and DLNA media renderers on the local network and plays
one media URL on one of them at a time, with pause, resume, seek, volume, stop and status.

Chromecasts are driven by pychromecast. DLNA renderers are found with an SSDP M-SEARCH and driven
through their AVTransport and RenderingControl services over SOAP, on aiohttp. Either family is
switched off when its package cannot be imported; the app starts either way.
"""

import asyncio
import logging
import os
import sys
import time
import xml.etree.ElementTree as ElementTree
from typing import Optional
from urllib.parse import urljoin, urlparse

from fastapi import FastAPI, HTTPException
from pydantic import BaseModel
from starlette.middleware.trustedhost import TrustedHostMiddleware

try:
    import pychromecast

    CHROMECAST_AVAILABLE = True
except Exception:  # the family is optional
    pychromecast = None
    CHROMECAST_AVAILABLE = False

try:
    import aiohttp

    DLNA_AVAILABLE = True
except Exception:
    aiohttp = None
    DLNA_AVAILABLE = False

logger = logging.getLogger("cast")
if not logger.handlers:
    _handler = logging.StreamHandler(sys.stderr)
    _handler.setFormatter(logging.Formatter("%(asctime)s [%(name)s] %(message)s"))
    logger.addHandler(_handler)
    logger.setLevel(logging.INFO)
    logger.propagate = False

CACHE_TTL = 30.0
LOOKUP_WAIT_SECONDS = 15.0
MEDIA_RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1"
AV_TRANSPORT = "urn:schemas-upnp-org:service:AVTransport:1"
RENDERING_CONTROL = "urn:schemas-upnp-org:service:RenderingControl:1"


def _env_float(name, default):
    try:
        return float(os.environ.get(name, default))
    except ValueError:
        return default


# Where and how long to search; tests point the search at a renderer they run themselves.
SSDP_ADDRESS = os.environ.get("CAST_SSDP_ADDRESS", "239.255.255.250")
SSDP_PORT = int(os.environ.get("CAST_SSDP_PORT", "1900"))
DLNA_SCAN_TIMEOUT = _env_float("CAST_DLNA_SCAN_TIMEOUT", 5.0)
CHROMECAST_SCAN_TIMEOUT = _env_float("CAST_CHROMECAST_SCAN_TIMEOUT", 10.0)
SOAP_TIMEOUT = 10.0
monotonic = time.monotonic  # the cache clock

CONTENT_TYPES = {
    ".mp4": "video/mp4",
    ".m4v": "video/mp4",
    ".webm": "video/webm",
    ".mkv": "video/x-matroska",
    ".avi": "video/x-msvideo",
    ".mov": "video/quicktime",
    ".ts": "video/mp2t",
    ".mp3": "audio/mpeg",
    ".flac": "audio/flac",
    ".wav": "audio/wav",
    ".ogg": "audio/ogg",
    ".jpg": "image/jpeg",
    ".jpeg": "image/jpeg",
    ".png": "image/png",
    ".gif": "image/gif",
    ".webp": "image/webp",
}

IDLE_STATUS = {"state": "idle", "current_time": 0, "duration": 0, "volume": 0, "title": None}

# ---------------------------------------------------------------------------------------------
# Small rules


def content_type_for(url):
    """The content type by the extension of the URL path's last segment; "video/mp4" otherwise."""
    last = urlparse(url).path.rsplit("/", 1)[-1]
    dot = last.rfind(".")
    if dot < 0:
        return "video/mp4"
    return CONTENT_TYPES.get(last[dot:].lower(), "video/mp4")


def play_title(image_id, title):
    if not image_id:
        return "Tessara Cast"
    return title if title else f"Tessara #{image_id}"


def seek_target(position):
    """Seconds as HH:MM:SS, each part truncated."""
    position = float(position)
    hours = int(position // 3600)
    minutes = int((position % 3600) // 60)
    seconds = int(position % 60)
    return f"{hours:02d}:{minutes:02d}:{seconds:02d}"


def clamp_volume(level):
    return max(0.0, min(1.0, float(level)))


def xml_escape(text):
    for a, b in (("&", "&amp;"), ("<", "&lt;"), (">", "&gt;"), ('"', "&quot;"), ("'", "&apos;")):
        text = text.replace(a, b)
    return text


def didl_lite(url, title, content_type, subtitle_url=None):
    out = (
        '<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
        'xmlns:dc="http://purl.org/dc/elements/1.1/" '
        'xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">'
        '<item id="0" parentID="-1" restricted="1">'
        f"<dc:title>{xml_escape(title)}</dc:title>"
        "<upnp:class>object.item.videoItem</upnp:class>"
        f'<res protocolInfo="http-get:*:{content_type}:*">{xml_escape(url)}</res>'
    )
    if subtitle_url:
        out += f'<res protocolInfo="http-get:*:text/vtt:*">{xml_escape(subtitle_url)}</res>'
    return out + "</item></DIDL-Lite>"


def server_model(server):
    for token in reversed((server or "").split()):
        lower = token.lower()
        if not (lower.startswith("upnp/") or lower.startswith("dlnadoc/")):
            return token
    return "DLNA Renderer"


# ---------------------------------------------------------------------------------------------
# SSDP search


def parse_ssdp_response(data):
    """The header fields of one SSDP answer, names upper-cased; None when it is no HTTP answer."""
    text = data.decode("utf-8", errors="replace")
    lines = text.split("\r\n") if "\r\n" in text else text.split("\n")
    if not lines or not lines[0].upper().startswith("HTTP/"):
        return None
    headers = {}
    for line in lines[1:]:
        name, colon, value = line.partition(":")
        if colon:
            headers[name.strip().upper()] = value.strip()
    return headers


class _SearchProtocol(asyncio.DatagramProtocol):
    def __init__(self, on_response):
        self.on_response = on_response

    def datagram_received(self, data, addr):
        headers = parse_ssdp_response(data)
        if headers is not None:
            self.on_response(headers)


async def ssdp_search(search_target, timeout, on_response):
    """Sends one M-SEARCH and hands every answer's headers to `on_response` until `timeout`."""
    loop = asyncio.get_running_loop()
    transport, _ = await loop.create_datagram_endpoint(
        lambda: _SearchProtocol(on_response), local_addr=("0.0.0.0", 0)
    )
    try:
        message = (
            "M-SEARCH * HTTP/1.1\r\n"
            f"HOST: {SSDP_ADDRESS}:{SSDP_PORT}\r\n"
            'MAN: "ssdp:discover"\r\n'
            f"MX: {max(1, int(timeout))}\r\n"
            f"ST: {search_target}\r\n\r\n"
        ).encode()
        transport.sendto(message, (SSDP_ADDRESS, SSDP_PORT))
        await asyncio.sleep(timeout)
    finally:
        transport.close()


# ---------------------------------------------------------------------------------------------
# Discovery


def chromecast_device(cast):
    """A device record from a pychromecast cast object (9.4 reads its attributes, later releases
    their cast_info)."""
    info = getattr(cast, "cast_info", None)
    if info is not None:
        uuid, name, model = info.uuid, info.friendly_name, info.model_name
        host, port = info.host, info.port
    else:
        uuid, name, model = cast.uuid, cast.name, cast.model_name
        host, port = cast.socket_client.host, cast.socket_client.port
    return {
        "id": f"chromecast-{uuid}",
        "name": name or getattr(cast, "name", None) or "",
        "type": "chromecast",
        "model": model or "Chromecast",
        "ip": host,
        "port": port,
        "location": "",
    }


def discover_chromecasts(timeout):
    """The found casts and the browser to stop; tests put their own discovery here."""
    return pychromecast.get_chromecasts(timeout=timeout)


def _chromecast_scan_blocking():
    devices = []
    try:
        casts, browser = discover_chromecasts(CHROMECAST_SCAN_TIMEOUT)
        for cast in casts:
            devices.append(chromecast_device(cast))
        if browser is not None:
            stop = getattr(pychromecast, "discovery", None)
            if stop is not None and hasattr(stop, "stop_discovery"):
                stop.stop_discovery(browser)
            elif hasattr(browser, "stop_discovery"):
                browser.stop_discovery()
        logger.info(f"Found {len(devices)} Chromecast(s)")
    except Exception as e:
        logger.warning(f"Chromecast scan failed: {e}")
    return devices


async def scan_chromecasts():
    if not CHROMECAST_AVAILABLE:
        return []
    return await asyncio.to_thread(_chromecast_scan_blocking)


async def scan_dlna():
    if not DLNA_AVAILABLE:
        return []
    devices = []
    seen = set()

    def on_response(headers):
        try:
            location = headers.get("LOCATION", "")
            if not location:
                return
            parsed = urlparse(location)
            ip = parsed.hostname or ""
            port = parsed.port or 80
            usn = headers.get("USN", "")
            device_part = usn.split("::", 1)[0] if "::" in usn else usn
            if not device_part or device_part in seen:
                return
            seen.add(device_part)
            server = headers.get("SERVER", "")
            name = headers.get("_FRIENDLY_NAME") or server or f"DLNA Renderer ({ip})"
            devices.append(
                {
                    "id": f"dlna-{device_part}",
                    "name": name,
                    "type": "dlna",
                    "model": server_model(server),
                    "ip": ip,
                    "port": port,
                    "location": location,
                }
            )
        except Exception as e:
            logger.debug(f"Error parsing SSDP response: {e}")

    try:
        await ssdp_search(MEDIA_RENDERER, DLNA_SCAN_TIMEOUT, on_response)
        logger.info(f"Found {len(devices)} DLNA renderer(s)")
    except Exception as e:
        logger.warning(f"DLNA scan failed: {e}")
    return list(devices)


_devices = []
_last_scan = 0.0
_scanning = False
_scan_done = asyncio.Event()


async def scan():
    global _scanning, _scan_done
    _scanning = True
    _scan_done = asyncio.Event()
    try:
        results = await asyncio.gather(scan_chromecasts(), scan_dlna(), return_exceptions=True)
        out = []
        for found in results:
            if not isinstance(found, BaseException):
                out.extend(found)
        return out
    finally:
        _scanning = False
        _scan_done.set()


async def get_devices():
    global _devices, _last_scan
    if _scanning:
        try:
            await asyncio.wait_for(_scan_done.wait(), LOOKUP_WAIT_SECONDS)
        except asyncio.TimeoutError:
            pass
    if monotonic() - _last_scan > CACHE_TTL and not _scanning:
        _devices = await scan()
        _last_scan = monotonic()
    return list(_devices)


async def refresh_devices():
    global _devices, _last_scan
    _devices = await scan()
    _last_scan = monotonic()
    return list(_devices)


# ---------------------------------------------------------------------------------------------
# Backends


class ChromecastBackend:
    def __init__(self):
        self.cast = None
        self.mc = None

    async def connect(self, host, port, friendly_name, uuid):
        def work():
            # 9.4 lower-cases the model name, so it gets text rather than None.
            cast = pychromecast.get_chromecast_from_host((host, port, uuid, "", friendly_name), tries=2, timeout=10)
            cast.wait(timeout=10)
            return cast

        self.cast = await asyncio.to_thread(work)
        self.mc = self.cast.media_controller
        logger.info(f"[Chromecast] Connected to {host}:{port}")

    async def play(self, url, content_type, title=None, subtitle_url=None):
        if self.mc is None:
            raise RuntimeError("Not connected")
        mc = self.mc

        def work():
            mc.play_media(
                url,
                content_type,
                title=title or "Tessara Cast",
                subtitles=subtitle_url,
                subtitles_lang="en-US",
                subtitles_mime="text/vtt",
                autoplay=True,
                stream_type="BUFFERED",
            )
            mc.block_until_active(timeout=30)
            if subtitle_url:
                mc.enable_subtitle(1)

        await asyncio.to_thread(work)
        logger.info(f"[Chromecast] Playing: {title or url}")

    async def _call(self, name, *args):
        if self.mc is not None:
            await asyncio.to_thread(getattr(self.mc, name), *args)

    async def pause(self):
        await self._call("pause")

    async def resume(self):
        await self._call("play")

    async def seek(self, position):
        await self._call("seek", float(position))

    async def stop(self):
        await self._call("stop")

    async def set_volume(self, level):
        if self.cast is not None:
            await asyncio.to_thread(self.cast.set_volume, clamp_volume(level))

    async def status(self):
        if self.mc is None:
            return dict(IDLE_STATUS)
        s = self.mc.status
        states = {"PLAYING": "playing", "PAUSED": "paused", "IDLE": "idle", "BUFFERING": "buffering"}
        volume = 0
        cast_status = getattr(self.cast, "status", None)
        if cast_status is not None and cast_status.volume_level is not None:
            volume = cast_status.volume_level
        return {
            "state": states.get(getattr(s, "player_state", None), "idle") if s is not None else "idle",
            "current_time": (getattr(s, "current_time", None) or 0) if s is not None else 0,
            "duration": (getattr(s, "duration", None) or 0) if s is not None else 0,
            "volume": volume,
            "title": getattr(s, "title", None) if s is not None else None,
        }

    async def disconnect(self):
        cast, self.cast, self.mc = self.cast, None, None
        if cast is not None:
            try:
                await asyncio.to_thread(cast.disconnect, 5)
            except Exception:
                pass


def _local(tag):
    return tag.rsplit("}", 1)[-1]


class DLNABackend:
    """A media renderer through its description and SOAP control URLs."""

    def __init__(self):
        self.session = None
        self.controls = {}
        self.device_url = None
        self.last = {}

    async def connect(self, location):
        session = aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=SOAP_TIMEOUT))
        try:
            async with session.get(location) as response:
                response.raise_for_status()
                description = await response.text()
            root = ElementTree.fromstring(description)
            base = location
            for element in root.iter():
                if _local(element.tag) == "URLBase" and (element.text or "").strip():
                    base = element.text.strip()
            controls = {}
            for service in root.iter():
                if _local(service.tag) != "service":
                    continue
                fields = {_local(child.tag): (child.text or "").strip() for child in service}
                if fields.get("serviceType") in (AV_TRANSPORT, RENDERING_CONTROL) and fields.get("controlURL"):
                    controls[fields["serviceType"]] = urljoin(base, fields["controlURL"])
            if AV_TRANSPORT not in controls:
                raise RuntimeError("Renderer has no AVTransport service")
        except BaseException:
            await session.close()
            raise
        self.session, self.controls, self.device_url = session, controls, location
        logger.info(f"[DLNA] Connected to {location}")

    async def _soap(self, service, action, arguments):
        url = self.controls.get(service)
        if self.session is None or url is None:
            raise RuntimeError("Not connected")
        body = "".join(f"<{k}>{xml_escape(str(v))}</{k}>" for k, v in arguments)
        envelope = (
            '<?xml version="1.0" encoding="utf-8"?>'
            '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            f'<u:{action} xmlns:u="{service}">{body}</u:{action}>'
            "</s:Body></s:Envelope>"
        )
        headers = {"Content-Type": 'text/xml; charset="utf-8"', "SOAPAction": f'"{service}#{action}"'}
        async with self.session.post(url, data=envelope.encode(), headers=headers) as response:
            text = await response.text()
            if response.status >= 300:
                raise RuntimeError(f"{action} failed with status {response.status}")
        out = {}
        for element in ElementTree.fromstring(text).iter():
            if len(element) == 0 and element.text is not None:
                out[_local(element.tag)] = element.text
        return out

    async def play(self, url, content_type, title=None, subtitle_url=None):
        if self.session is None:
            raise RuntimeError("Not connected")
        didl_title = title or "Tessara Cast"
        metadata = didl_lite(url, didl_title, content_type, subtitle_url)
        await self._soap(
            AV_TRANSPORT, "SetAVTransportURI", [("InstanceID", 0), ("CurrentURI", url), ("CurrentURIMetaData", metadata)]
        )
        await self._soap(AV_TRANSPORT, "Play", [("InstanceID", 0), ("Speed", 1)])
        logger.info(f"[DLNA] Playing: {didl_title}")

    async def pause(self):
        await self._soap(AV_TRANSPORT, "Pause", [("InstanceID", 0)])

    async def resume(self):
        await self._soap(AV_TRANSPORT, "Play", [("InstanceID", 0), ("Speed", 1)])

    async def stop(self):
        await self._soap(AV_TRANSPORT, "Stop", [("InstanceID", 0)])

    async def seek(self, position):
        await self._soap(AV_TRANSPORT, "Seek", [("InstanceID", 0), ("Unit", "REL_TIME"), ("Target", seek_target(position))])

    async def set_volume(self, level):
        volume = int(round(clamp_volume(level) * 100))
        await self._soap(RENDERING_CONTROL, "SetVolume", [("InstanceID", 0), ("Channel", "Master"), ("DesiredVolume", volume)])

    async def _update(self):
        transport = await self._soap(AV_TRANSPORT, "GetTransportInfo", [("InstanceID", 0)])
        position = await self._soap(AV_TRANSPORT, "GetPositionInfo", [("InstanceID", 0)])
        self.last["state"] = transport.get("CurrentTransportState", "")
        self.last["current_time"] = _seconds(position.get("RelTime"))
        self.last["duration"] = _seconds(position.get("TrackDuration"))
        self.last["title"] = _didl_title(position.get("TrackMetaData"))
        if RENDERING_CONTROL in self.controls:
            volume = await self._soap(RENDERING_CONTROL, "GetVolume", [("InstanceID", 0), ("Channel", "Master")])
            try:
                self.last["volume"] = int(volume.get("CurrentVolume", "0")) / 100
            except ValueError:
                pass

    async def status(self):
        if self.session is None:
            return dict(IDLE_STATUS)
        try:
            await self._update()
        except Exception:
            pass  # the values last read stand
        states = {
            "PLAYING": "playing",
            "PAUSED_PLAYBACK": "paused",
            "STOPPED": "idle",
            "TRANSITIONING": "buffering",
            "NO_MEDIA_PRESENT": "idle",
        }
        return {
            "state": states.get(str(self.last.get("state", "")).upper(), "idle"),
            "current_time": self.last.get("current_time") or 0,
            "duration": self.last.get("duration") or 0,
            "volume": self.last.get("volume") or 0,
            "title": self.last.get("title"),
        }

    async def disconnect(self):
        session, self.session, self.controls = self.session, None, {}
        if session is not None:
            await session.close()


def _seconds(text):
    """"H:MM:SS[.fff]" as seconds; None for anything else (NOT_IMPLEMENTED included)."""
    if not text:
        return None
    parts = text.split(":")
    if len(parts) != 3:
        return None
    try:
        return int(parts[0]) * 3600 + int(parts[1]) * 60 + float(parts[2])
    except ValueError:
        return None


def _didl_title(text):
    if not text:
        return None
    try:
        for element in ElementTree.fromstring(text).iter():
            if _local(element.tag) == "title":
                return element.text
    except ElementTree.ParseError:
        pass
    return None


# ---------------------------------------------------------------------------------------------
# Session

_backend = None
_active_device_id = None
_active_device = None


async def stop_session():
    global _backend, _active_device_id, _active_device
    backend = _backend
    if backend is not None:
        try:
            await backend.stop()
        except Exception as e:
            logger.warning(f"Error stopping playback: {e}")
        try:
            await backend.disconnect()
        except Exception as e:
            logger.warning(f"Error disconnecting: {e}")
    _backend, _active_device_id, _active_device = None, None, None


# ---------------------------------------------------------------------------------------------
# HTTP


app = FastAPI(title="Cast Sidecar")
# Only loopback names are served, so a web page cannot reach the sidecar through a rebound DNS name.
app.add_middleware(TrustedHostMiddleware, allowed_hosts=["127.0.0.1", "localhost"])


class PlayRequest(BaseModel):
    device_id: str
    media_url: str
    content_type: Optional[str] = None
    title: Optional[str] = None
    subtitle_url: Optional[str] = None
    image_id: Optional[int] = None


class ControlRequest(BaseModel):
    action: str
    # float, not Union[int, float]: pydantic 1 would truncate 0.5 to the int 0.
    value: Optional[float] = None


@app.get("/health")
async def health():
    return {"status": "ok", "chromecast": CHROMECAST_AVAILABLE, "dlna": DLNA_AVAILABLE}


@app.get("/devices")
async def devices():
    return {"devices": await get_devices()}


@app.post("/devices/refresh")
async def devices_refresh():
    return {"devices": await refresh_devices()}


def make_chromecast_backend():
    return ChromecastBackend()


def make_dlna_backend():
    return DLNABackend()


@app.post("/play")
async def play(req: PlayRequest):
    global _backend, _active_device_id, _active_device
    await stop_session()
    device = next((d for d in await get_devices() if d["id"] == req.device_id), None)
    if device is None:
        raise HTTPException(status_code=404, detail=f"Device not found: {req.device_id}")
    if device["type"] == "chromecast":
        if not CHROMECAST_AVAILABLE:
            raise HTTPException(status_code=503, detail="pychromecast not installed")
        uuid = req.device_id[len("chromecast-"):] if req.device_id.startswith("chromecast-") else None
        backend = make_chromecast_backend()
        await backend.connect(device["ip"], device["port"] or 8009, device["name"], uuid)
    elif device["type"] == "dlna":
        if not DLNA_AVAILABLE:
            raise HTTPException(status_code=503, detail="async-upnp-client not installed")
        backend = make_dlna_backend()
        await backend.connect(device["location"])
    else:
        raise HTTPException(status_code=400, detail=f"Unsupported device type: {device['type']}")
    try:
        content_type = req.content_type or content_type_for(req.media_url)
        await backend.play(req.media_url, content_type, play_title(req.image_id, req.title), req.subtitle_url)
    except BaseException:
        await backend.disconnect()
        raise
    _backend, _active_device_id, _active_device = backend, req.device_id, device
    return {
        "success": True,
        "device_id": req.device_id,
        "device_name": device["name"],
        "device_type": device["type"],
        "device_host": device["ip"],
        "media_url": req.media_url,
    }


@app.post("/control")
async def control(req: ControlRequest):
    backend = _backend
    if backend is None:
        raise HTTPException(status_code=409, detail="No active cast session")
    if req.action == "pause":
        await backend.pause()
    elif req.action in ("resume", "play"):
        await backend.resume()
    elif req.action == "seek":
        if req.value is None:
            raise HTTPException(status_code=400, detail="Seek requires a value")
        await backend.seek(req.value)
    elif req.action == "volume":
        if req.value is None:
            raise HTTPException(status_code=400, detail="Volume requires a value")
        await backend.set_volume(clamp_volume(req.value))
    else:
        raise HTTPException(status_code=400, detail=f"Unknown action: {req.action}")
    return await backend.status()


@app.post("/stop")
async def stop():
    await stop_session()
    return {"success": True, "status": "idle"}


@app.get("/status")
async def status():
    backend = _backend
    if backend is None:
        return {
            "status": "idle",
            "active": False,
            "current_time": 0,
            "duration": 0,
            "volume": 0,
            "title": None,
            "device_id": None,
            "device_name": None,
        }
    s = await backend.status()
    return {
        "status": s["state"],
        "active": True,
        "position": s["current_time"],
        "current_time": s["current_time"],
        "duration": s["duration"],
        "volume": s["volume"],
        "title": s["title"],
        "device_id": _active_device_id,
        "device_name": (_active_device or {}).get("name"),
    }
