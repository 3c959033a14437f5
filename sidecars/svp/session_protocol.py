"""Records of the bounded session protocol (version 1) and its error type.

Every record refuses unknown keys and non-finite numbers, on pydantic 1 and 2 alike."""

import math
import os
import pydantic
from pydantic import BaseModel, Field

PROTOCOL_VERSION = 1
EVENT_HISTORY_LIMIT = 512
DEFAULT_MAX_BUFFER_BYTES = 134217728
DEFAULT_MAX_BUFFER_DURATION = 30.0
TIME_TOLERANCE = 0.001

PYDANTIC_V2 = pydantic.VERSION.startswith("2")

if PYDANTIC_V2:
    from pydantic import ConfigDict, field_validator, model_validator

    class ProtocolModel(BaseModel):
        model_config = ConfigDict(extra="forbid", allow_inf_nan=False)

        def as_dict(self):
            return self.model_dump()

else:
    from pydantic import root_validator, validator

    class ProtocolModel(BaseModel):
        class Config:
            extra = "forbid"
            allow_inf_nan = False

        def as_dict(self):
            return self.dict()


def _fields_validator(*names):
    """A per-field check on either pydantic version; `fn(value)` returns the value or raises."""

    def wrap(fn):
        def check(cls, value):
            return fn(value)

        if PYDANTIC_V2:
            return field_validator(*names)(classmethod(check))
        return validator(*names, allow_reuse=True)(check)

    return wrap


def _model_check(fn):
    """A whole-record check run after the fields passed, on either pydantic version."""
    if PYDANTIC_V2:

        def after(self):
            fn(self.__dict__)
            return self

        return model_validator(mode="after")(after)

    def root(cls, values):
        fn(values)
        return values

    return root_validator(skip_on_failure=True, allow_reuse=True)(root)


class SessionState:
    OPENING = "opening"
    RUNNING = "running"
    PAUSED = "paused"
    ENDED = "ended"
    FAILED = "failed"
    STOPPED = "stopped"


class SessionProtocolError(Exception):
    """An answer of the protocol: {"detail": {"code", "message"}} with the code's status."""

    STATUS = {
        "session_not_found": 404,
        "generation_conflict": 409,
        "invalid_state": 409,
        "cursor_expired": 410,
        "processor_unavailable": 503,
        "invalid_protocol_version": 422,
    }

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message

    @property
    def status(self):
        return self.STATUS.get(self.code, 500)


def not_found():
    return SessionProtocolError("session_not_found", "processing session not found")


def generation_conflict(requested, current):
    return SessionProtocolError("generation_conflict",
                                f"generation {requested} does not own session generation {current}")


def invalid_state(message):
    return SessionProtocolError("invalid_state", message)


def processor_unavailable(message):
    return SessionProtocolError("processor_unavailable", message)


def _check_version(value):
    if value != PROTOCOL_VERSION:
        raise ValueError("unsupported protocol version")
    return value


def _check_basename(value):
    if value in (".", "..") or os.path.basename(value) != value or "\\" in value or not value:
        raise ValueError("segment filename must be a basename")
    return value


def _check_kind(value):
    if value != "manager_snapshot":
        raise ValueError("graph kind must be manager_snapshot")
    return value


def _check_digest(value):
    if len(value) != 64 or any(c not in "0123456789abcdef" for c in value):
        raise ValueError("snapshot_sha256 must be 64 lower-case hexadecimal digits")
    return value


class SessionGraph(ProtocolModel):
    kind: str
    revision: int = Field(..., ge=1)
    snapshot_path: str = Field(..., min_length=1)
    snapshot_sha256: str

    _kind = _fields_validator("kind")(_check_kind)
    _digest = _fields_validator("snapshot_sha256")(_check_digest)


class OpenSessionRequest(ProtocolModel):
    protocol_version: int
    generation: int = Field(..., ge=1)
    file_path: str = Field(..., min_length=1)
    start_position: float = Field(0.0, ge=0)
    graph: SessionGraph
    max_buffer_bytes: int = Field(DEFAULT_MAX_BUFFER_BYTES, gt=0)
    max_buffer_duration: float = Field(DEFAULT_MAX_BUFFER_DURATION, gt=0)

    _version = _fields_validator("protocol_version")(_check_version)


class GenerationCommand(ProtocolModel):
    protocol_version: int
    generation: int = Field(..., ge=1)

    _version = _fields_validator("protocol_version")(_check_version)


class SegmentAcknowledgement(ProtocolModel):
    protocol_version: int
    generation: int = Field(..., ge=1)
    sequence: int = Field(..., ge=0)

    _version = _fields_validator("protocol_version")(_check_version)


def _seek_raises_generation(values):
    if values["generation"] <= values["expected_generation"]:
        raise ValueError("seek generation must increase")


class SeekSessionRequest(ProtocolModel):
    protocol_version: int
    expected_generation: int = Field(..., ge=1)
    generation: int = Field(..., ge=1)
    position: float = Field(..., ge=0)

    _version = _fields_validator("protocol_version")(_check_version)
    _raises = _model_check(_seek_raises_generation)


def _initial_position_within(values):
    if values["initial_source_position"] > values["source_duration"]:
        raise ValueError("initial position exceeds source duration")


class SessionMetadata(ProtocolModel):
    source_duration: float = Field(..., gt=0)
    width: int = Field(..., gt=0)
    height: int = Field(..., gt=0)
    source_fps: float = Field(..., gt=0)
    output_fps: float = Field(..., gt=0)
    mime_type: str = Field(..., min_length=1)
    initial_source_position: float = Field(..., ge=0)
    max_av_drift_ms: float = Field(50.0, ge=0)
    seekable: bool = True

    _within = _model_check(_initial_position_within)


class InitSegmentDescriptor(ProtocolModel):
    generation: int = Field(..., ge=1)
    byte_length: int = Field(..., gt=0)
    filename: str

    _name = _fields_validator("filename")(_check_basename)


class SegmentDescriptor(ProtocolModel):
    generation: int = Field(..., ge=1)
    sequence: int = Field(..., ge=0)
    source_start: float = Field(..., ge=0)
    duration: float = Field(..., gt=0)
    byte_length: int = Field(..., gt=0)
    filename: str
    independent: bool
    av_drift_ms: float = 0.0

    _name = _fields_validator("filename")(_check_basename)


# Which payload each event type needs and which it may also carry.
EVENT_PAYLOADS = {
    "metadata": (("metadata",), ()),
    "init_ready": (("init_segment",), ()),
    "segment_ready": (("segment",), ()),
    "buffer_state": (("buffered_bytes", "buffered_duration"), ()),
    "paused": ((), ()),
    "resumed": ((), ()),
    "ended": ((), ()),
    "terminal_error": (("error_code", "message"), ("last_safe_position",)),
    "stopped": ((), ()),
}
PAYLOAD_FIELDS = ("metadata", "init_segment", "segment", "buffered_bytes", "buffered_duration", "error_code",
                  "message", "last_safe_position")


def make_event(event_sequence, session_id, generation, event_type, **payload):
    """A SessionEvent as JSON data; every payload field present, null where the type has no use for it."""
    if event_type not in EVENT_PAYLOADS:
        raise ValueError(f"unknown event type {event_type}")
    required, allowed = EVENT_PAYLOADS[event_type]
    for name in required:
        if payload.get(name) is None:
            raise ValueError(f"{event_type} event is missing its required payload")
    for name, value in payload.items():
        if value is not None and name not in required and name not in allowed:
            raise ValueError(f"{event_type} event has an unexpected payload")
    for name in ("buffered_bytes", "buffered_duration", "last_safe_position"):
        value = payload.get(name)
        if value is not None and (not math.isfinite(value) or value < 0):
            raise ValueError(f"{name} must be a finite number >= 0")
    event = {"protocol_version": PROTOCOL_VERSION, "event_sequence": event_sequence, "session_id": session_id,
             "generation": generation, "type": event_type}
    for name in PAYLOAD_FIELDS:
        value = payload.get(name)
        event[name] = value.as_dict() if isinstance(value, ProtocolModel) else value
    return event


def status_response(session_id, generation, state, buffered_bytes, buffered_duration, latest_event_sequence):
    return {"protocol_version": PROTOCOL_VERSION, "session_id": session_id, "generation": generation,
            "state": state, "buffered_bytes": buffered_bytes, "buffered_duration": buffered_duration,
            "latest_event_sequence": latest_event_sequence}


def error_body(error):
    return {"detail": {"code": error.code, "message": error.message}}

