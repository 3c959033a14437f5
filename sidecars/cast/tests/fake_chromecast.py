"""A fake Chromecast for the cast sidecar's tests: a TLS server speaking CASTV2 (each message a
4-byte big-endian length and a CastMessage protobuf, from the message definitions pychromecast
ships) with the connection, heartbeat, receiver and media namespaces, keeping the state of one
Default Media Receiver session. It records every message it was sent, heartbeats aside."""

import json
import socket
import ssl
import struct
import subprocess
import threading
from pathlib import Path

from pychromecast import cast_channel_pb2

NS_CONNECTION = "urn:x-cast:com.google.cast.tp.connection"
NS_HEARTBEAT = "urn:x-cast:com.google.cast.tp.heartbeat"
NS_RECEIVER = "urn:x-cast:com.google.cast.receiver"
NS_MEDIA = "urn:x-cast:com.google.cast.media"
PLATFORM = "receiver-0"
TRANSPORT = "web-7"
MEDIA_DURATION = 100.0


def make_certificate(folder):
    """A throw-away self-signed certificate and key; a Chromecast's is not checked by its senders."""
    cert, key = Path(folder) / "cast.crt", Path(folder) / "cast.key"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=fake-cast",
         "-keyout", str(key), "-out", str(cert)],
        check=True,
        capture_output=True,
    )
    return cert, key


class Cast94:
    """A discovered cast as pychromecast 9.4 gives it (no cast_info)."""

    def __init__(self, uuid, name, model, host, port):
        self.uuid, self.name, self.model_name = uuid, name, model

        class Socket:
            pass

        self.socket_client = Socket()
        self.socket_client.host, self.socket_client.port = host, port


class FakeChromecast:
    def __init__(self, folder, host="127.0.0.1"):
        cert, key = make_certificate(folder)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(4)
        self.host, self.port = host, self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.messages = []  # (namespace, destination, payload)
        self.connections = 0
        self.volume = 0.5
        self.app = None
        self.media = None  # the loaded media status, or None
        self.media_peer = None  # (connection, LOAD request) to push media status on
        self.send_lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    # -- the wire ---------------------------------------------------------------------------------

    def accept(self):
        while self.running:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(raw,), daemon=True).start()

    def serve(self, raw):
        try:
            conn = self.context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            return
        with self.lock:
            self.connections += 1
        try:
            while self.running:
                head = self.read_exactly(conn, 4)
                if head is None:
                    return
                body = self.read_exactly(conn, struct.unpack(">I", head)[0])
                if body is None:
                    return
                message = cast_channel_pb2.CastMessage()
                message.ParseFromString(body)
                for answer in self.handle(message, json.loads(message.payload_utf8), conn):
                    with self.send_lock:
                        conn.sendall(answer)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()

    @staticmethod
    def read_exactly(conn, n):
        out = b""
        while len(out) < n:
            chunk = conn.recv(n - len(out))
            if not chunk:
                return None
            out += chunk
        return out

    @staticmethod
    def frame(request, namespace, payload):
        message = cast_channel_pb2.CastMessage()
        message.protocol_version = message.CASTV2_1_0
        message.source_id = request.destination_id
        message.destination_id = request.source_id
        message.namespace = namespace
        message.payload_type = cast_channel_pb2.CastMessage.STRING
        message.payload_utf8 = json.dumps(payload)
        data = message.SerializeToString()
        return struct.pack(">I", len(data)) + data

    # -- the device -------------------------------------------------------------------------------

    def receiver_status(self, request_id):
        status = {"volume": {"level": self.volume, "muted": False}, "isActiveInput": True, "isStandBy": False}
        status["applications"] = [self.app] if self.app else []
        return {"type": "RECEIVER_STATUS", "requestId": request_id, "status": status}

    def media_status(self, request_id):
        return {"type": "MEDIA_STATUS", "requestId": request_id, "status": [dict(self.media)] if self.media else []}

    def handle(self, request, data, conn):
        namespace, kind = request.namespace, data.get("type")
        request_id = data.get("requestId", 0)
        if namespace == NS_HEARTBEAT:
            return [self.frame(request, namespace, {"type": "PONG"})] if kind == "PING" else []
        with self.lock:
            self.messages.append((namespace, request.destination_id, data))
            if namespace == NS_CONNECTION:
                return []
            if namespace == NS_RECEIVER:
                if kind == "LAUNCH":
                    self.app = {
                        "appId": data["appId"],
                        "displayName": "Default Media Receiver",
                        "namespaces": [{"name": NS_MEDIA}],
                        "sessionId": "session-7",
                        "transportId": TRANSPORT,
                        "statusText": "Ready To Cast",
                    }
                elif kind == "STOP":
                    self.app, self.media = None, None
                elif kind == "SET_VOLUME" and "level" in data.get("volume", {}):
                    self.volume = data["volume"]["level"]
                return [self.frame(request, namespace, self.receiver_status(request_id))]
            if namespace == NS_MEDIA and request.destination_id == TRANSPORT and self.app:
                if kind == "LOAD":
                    media = data["media"]
                    self.media = {
                        "mediaSessionId": 1,
                        "playerState": "PLAYING" if data.get("autoplay") else "PAUSED",
                        "currentTime": 0,
                        "playbackRate": 1,
                        "supportedMediaCommands": 274447,
                        "volume": {"level": 1, "muted": False},
                        "media": {**media, "duration": MEDIA_DURATION},
                    }
                    self.media_peer = (conn, request)
                elif self.media is not None:
                    if kind == "PLAY":
                        self.media["playerState"] = "PLAYING"
                    elif kind == "PAUSE":
                        self.media["playerState"] = "PAUSED"
                    elif kind == "SEEK":
                        self.media["currentTime"] = data["currentTime"]
                    elif kind == "STOP":
                        self.media["playerState"] = "IDLE"
                        self.media["idleReason"] = "CANCELLED"
                return [self.frame(request, namespace, self.media_status(request_id))]
        return []

    # -- for the test -----------------------------------------------------------------------------

    def finish(self):
        """The media plays to its end: the device says so unasked, as it does to every sender."""
        with self.lock:
            self.media["playerState"] = "IDLE"
            self.media["idleReason"] = "FINISHED"
            conn, request = self.media_peer
            answer = self.frame(request, NS_MEDIA, self.media_status(0))
        with self.send_lock:
            conn.sendall(answer)

    def sent(self, namespace):
        """The (destination, payload) of every message sent on `namespace`."""
        with self.lock:
            return [(dest, data) for ns, dest, data in self.messages if ns == namespace]

    def kinds(self, namespace):
        return [data.get("type") for _, data in self.sent(namespace)]

    def close(self):
        self.running = False
        self.listener.close()
