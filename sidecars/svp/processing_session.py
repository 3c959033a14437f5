"""One bounded processing session: its state, generation, event history and the store of segment
files it has published and the page has not yet acknowledged."""

import collections
import os
import shutil
import stat
import threading
import uuid
from pathlib import Path

from session_protocol import (
    EVENT_HISTORY_LIMIT,
    TIME_TOLERANCE,
    InitSegmentDescriptor,
    SegmentDescriptor,
    SessionProtocolError,
    SessionState,
    generation_conflict,
    invalid_state,
    make_event,
    not_found,
    status_response,
)


def init_segment_name(generation):
    return f"{generation}-init-{uuid.uuid4().hex}.mp4"


def media_segment_name(generation, sequence):
    return f"{generation}-{sequence}-{uuid.uuid4().hex}.m4s"


def write_segment_file(folder, name, data):
    """Writes under a hidden temporary name and renames, so a reader never sees a partial file."""
    temporary = Path(folder, "." + name + ".tmp")
    with open(temporary, "wb") as out:
        out.write(data)
    os.replace(temporary, Path(folder, name))


def _unlink(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


class BoundedSegmentStore:
    def __init__(self, folder, max_bytes, max_duration):
        self.folder = Path(folder)
        self.max_bytes = max_bytes
        self.max_duration = max_duration
        self.items = []
        self.total_bytes = 0
        self.total_duration = 0.0

    @staticmethod
    def _duration(item):
        return item.duration if isinstance(item, SegmentDescriptor) else 0.0

    def would_accept(self, byte_length, duration):
        return (self.total_bytes + byte_length <= self.max_bytes
                and self.total_duration + duration <= self.max_duration)

    def offer(self, item):
        if not self.would_accept(item.byte_length, self._duration(item)):
            _unlink(self.folder / item.filename)
            return False
        self.items.append(item)
        self.total_bytes += item.byte_length
        self.total_duration += self._duration(item)
        return True

    def holds(self, filename):
        return any(item.filename == filename for item in self.items)

    def find(self, predicate):
        return next((item for item in self.items if predicate(item)), None)

    def remove(self, item):
        self.items.remove(item)
        self.total_bytes -= item.byte_length
        self.total_duration = max(0.0, self.total_duration - self._duration(item))
        if not self.items:
            self.total_duration = 0.0
        _unlink(self.folder / item.filename)

    def clear(self):
        for item in self.items:
            _unlink(self.folder / item.filename)
        self.discard()

    def discard(self):
        self.items = []
        self.total_bytes = 0
        self.total_duration = 0.0


class ProcessingSession:
    def __init__(self, root, file_path, graph, metadata, generation, start_position, max_bytes, max_duration):
        self.session_id = uuid.uuid4().hex
        self.file_path = file_path
        self.graph = graph
        self.metadata = metadata
        self.folder = Path(root, self.session_id)
        self.folder.mkdir(mode=0o700)  # a folder that exists already is an error
        self.generation = generation
        self.start_position = start_position
        self.state = SessionState.RUNNING
        self.store = BoundedSegmentStore(self.folder, max_bytes, max_duration)
        self.last_sequence = -1
        self.published_end = start_position
        self.acknowledged_end = start_position
        self.init_published = False
        self.events = collections.deque(maxlen=EVENT_HISTORY_LIMIT)
        self.next_event_sequence = 0
        self.lock = threading.RLock()
        self._emit("metadata", metadata=metadata)

    # -- events -------------------------------------------------------------------------------

    def _emit(self, event_type, **payload):
        event = make_event(self.next_event_sequence, self.session_id, self.generation, event_type, **payload)
        self.next_event_sequence += 1
        self.events.append(event)
        return event

    def _buffer_state(self):
        self._emit("buffer_state", buffered_bytes=self.store.total_bytes,
                   buffered_duration=self.store.total_duration)

    def events_after(self, cursor, limit):
        with self.lock:
            if self.events and cursor < self.events[0]["event_sequence"] - 1:
                raise SessionProtocolError("cursor_expired", "event cursor is older than retained history")
            out = [event for event in self.events if event["event_sequence"] > cursor][:limit]
            return out, (out[-1]["event_sequence"] if out else cursor)

    def status(self):
        with self.lock:
            return status_response(self.session_id, self.generation, self.state, self.store.total_bytes,
                                   self.store.total_duration, self.next_event_sequence - 1)

    # -- checks -------------------------------------------------------------------------------

    def _own(self, generation):
        if generation != self.generation:
            raise generation_conflict(generation, self.generation)

    def _state_error(self):
        return invalid_state(f"session is {self.state}")

    def is_current(self, generation):
        with self.lock:
            return generation == self.generation

    def would_accept(self, generation, byte_length, duration):
        with self.lock:
            self._own(generation)
            return self.state == SessionState.RUNNING and self.store.would_accept(byte_length, duration)

    # -- page actions -------------------------------------------------------------------------

    def read_owned_file(self, generation, filename):
        with self.lock:
            self._own(generation)
            if not self.store.holds(filename):
                raise invalid_state("segment is not retained by this session")
            return (self.folder / filename).read_bytes()

    def acknowledge_init(self, generation):
        with self.lock:
            self._own(generation)
            item = self.store.find(lambda i: isinstance(i, InitSegmentDescriptor) and i.generation == generation)
            if item is not None:
                self.store.remove(item)
                self._buffer_state()
            return self.status()

    def acknowledge_segment(self, generation, sequence):
        with self.lock:
            self._own(generation)
            item = self.store.find(lambda i: isinstance(i, SegmentDescriptor) and i.generation == generation
                                   and i.sequence == sequence)
            if item is not None:
                self.store.remove(item)
                self.acknowledged_end = max(self.acknowledged_end, item.source_start + item.duration)
                self._buffer_state()
            return self.status()

    def pause(self, generation):
        with self.lock:
            self._own(generation)
            if self.state == SessionState.PAUSED:
                return self.status()
            if self.state != SessionState.RUNNING:
                raise self._state_error()
            self.state = SessionState.PAUSED
            self._emit("paused")
            return self.status()

    def resume(self, generation):
        with self.lock:
            self._own(generation)
            if self.state == SessionState.RUNNING:
                return self.status()
            if self.state != SessionState.PAUSED:
                raise self._state_error()
            self.state = SessionState.RUNNING
            self._emit("resumed")
            return self.status()

    def seek(self, expected_generation, generation, position):
        with self.lock:
            self._own(expected_generation)
            if self.state not in (SessionState.RUNNING, SessionState.PAUSED):
                raise self._state_error()
            if not self.metadata.seekable:
                raise invalid_state("session is not seekable")
            if generation <= self.generation:
                raise SessionProtocolError("generation_conflict", "seek generation must increase")
            if not 0 <= position <= self.metadata.source_duration:
                raise ValueError("seek position is outside the source")
            self._clear_output()
            self.generation = generation
            self.start_position = position
            self.last_sequence = -1
            self.published_end = self.acknowledged_end = position
            self.init_published = False
            self._buffer_state()

    def _clear_output(self):
        self.store.clear()
        try:
            entries = list(os.scandir(self.folder))
        except OSError:
            entries = []
        for entry in entries:
            if entry.is_dir(follow_symlinks=False):
                shutil.rmtree(entry.path, ignore_errors=True)
            else:
                _unlink(entry.path)

    def stop(self, expected_generation=None):
        with self.lock:
            if expected_generation is not None:
                self._own(expected_generation)
            if self.state != SessionState.STOPPED:
                self.state = SessionState.STOPPED
                self.store.discard()
                self._emit("stopped")
                shutil.rmtree(self.folder, ignore_errors=True)
            return self.status()

    # -- producer actions ---------------------------------------------------------------------

    def end(self, generation):
        with self.lock:
            self._own(generation)
            if self.state == SessionState.ENDED:
                return
            if self.state not in (SessionState.RUNNING, SessionState.PAUSED):
                raise self._state_error()
            self.state = SessionState.ENDED
            self._emit("ended")

    def fail(self, generation, code, message):
        with self.lock:
            self._own(generation)
            if self.state == SessionState.FAILED:
                return
            if self.state not in (SessionState.RUNNING, SessionState.PAUSED):
                raise self._state_error()
            self.state = SessionState.FAILED
            self._emit("terminal_error", error_code=code, message=message,
                       last_safe_position=self.acknowledged_end)
            self._clear_output()

    def _check_file(self, filename, byte_length):
        if self.store.holds(filename):
            raise invalid_state("segment filename is already owned")
        path = self.folder / filename
        try:
            info = os.lstat(path)
        except OSError:
            raise invalid_state("segment file is missing or invalid")
        if not stat.S_ISREG(info.st_mode):
            raise invalid_state("segment file is missing or invalid")
        if info.st_size != byte_length:
            raise invalid_state("segment byte length does not match file size")

    def _publish(self, descriptor, checks):
        try:
            checks()
        except SessionProtocolError:
            if self.state == SessionState.STOPPED:
                # The producer writes its files outside the lock: one written while the stop removed the
                # folder can leave the folder behind. Nothing of a stopped session stays.
                shutil.rmtree(self.folder, ignore_errors=True)
            elif not self.store.holds(descriptor.filename):
                _unlink(self.folder / os.path.basename(descriptor.filename))
            raise

    def publish_init(self, descriptor):
        with self.lock:
            def checks():
                self._own(descriptor.generation)
                if self.state != SessionState.RUNNING:
                    raise self._state_error()
                if self.init_published:
                    raise invalid_state("initialization segment is already published")
                self._check_file(descriptor.filename, descriptor.byte_length)

            self._publish(descriptor, checks)
            if not self.store.offer(descriptor):
                self._buffer_state()
                return False
            self.init_published = True
            self._emit("init_ready", init_segment=descriptor)
            self._buffer_state()
            return True

    def publish_segment(self, descriptor):
        with self.lock:
            def checks():
                self._own(descriptor.generation)
                if self.state != SessionState.RUNNING:
                    raise self._state_error()
                if not self.init_published:
                    raise invalid_state("initialization segment is not published")
                if descriptor.sequence != self.last_sequence + 1:
                    raise invalid_state("segment sequence is not contiguous")
                if abs(descriptor.source_start - self.published_end) > TIME_TOLERANCE:
                    raise invalid_state("segment timestamp is not contiguous")
                if abs(descriptor.av_drift_ms) > self.metadata.max_av_drift_ms:
                    raise invalid_state("segment exceeds A/V drift tolerance")
                if descriptor.source_start + descriptor.duration > self.metadata.source_duration + TIME_TOLERANCE:
                    raise invalid_state("segment exceeds source duration")
                self._check_file(descriptor.filename, descriptor.byte_length)

            self._publish(descriptor, checks)
            if not self.store.offer(descriptor):
                self._buffer_state()
                return False
            self.last_sequence = descriptor.sequence
            self.published_end = descriptor.source_start + descriptor.duration
            self._emit("segment_ready", segment=descriptor)
            self._buffer_state()
            return True


class ProcessingSessionRegistry:
    def __init__(self, root):
        self.root = Path(root)
        self.root.mkdir(parents=True, exist_ok=True, mode=0o700)
        self.sessions = {}
        self.lock = threading.RLock()

    def create(self, request, metadata):
        if abs(metadata.initial_source_position - request.start_position) > TIME_TOLERANCE:
            raise ValueError("metadata initial position does not match the requested start position")
        session = ProcessingSession(self.root, request.file_path, request.graph, metadata, request.generation,
                                    request.start_position, request.max_buffer_bytes, request.max_buffer_duration)
        with self.lock:
            self.sessions[session.session_id] = session
        return session

    def get(self, session_id):
        with self.lock:
            session = self.sessions.get(session_id)
        if session is None:
            raise not_found()
        return session

    def remove(self, session_id):
        with self.lock:
            return self.sessions.pop(session_id, None)

    def all(self):
        with self.lock:
            return list(self.sessions.values())
