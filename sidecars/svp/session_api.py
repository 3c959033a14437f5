"""The bounded session service and its HTTP routes under /svp/sessions."""

import threading

from fastapi import APIRouter, Query
from fastapi.responses import JSONResponse, Response

from processing_session import ProcessingSessionRegistry
from session_protocol import (
    PROTOCOL_VERSION,
    GenerationCommand,
    OpenSessionRequest,
    SeekSessionRequest,
    SegmentAcknowledgement,
    SessionProtocolError,
    error_body,
    processor_unavailable,
)


class ProcessingSessionService:
    """Lock order: the service lock before any session's lock, never after."""

    def __init__(self, root, metadata_provider=None, session_starter=None):
        self.registry = ProcessingSessionRegistry(root)
        self.metadata_provider = metadata_provider
        self.session_starter = session_starter
        self.producers = {}
        self.stop_counter = 0
        self.lock = threading.RLock()

    def open(self, request):
        if self.metadata_provider is None:
            raise processor_unavailable("bounded fMP4 processing is not available")
        with self.lock:
            noted = self.stop_counter
        # Slow (snapshot checks, source and graph probes): outside the lock, hence the counter.
        metadata = self.metadata_provider(request)
        with self.lock:
            if self.stop_counter != noted:
                raise processor_unavailable("processing session open was superseded")
            session = self.registry.create(request, metadata)
            try:
                self.producers[session.session_id] = self.session_starter(session)
            except Exception:
                self._stop_session(session)
                raise
            return session

    def session(self, session_id):
        return self.registry.get(session_id)

    def seek(self, session_id, expected_generation, generation, position):
        with self.lock:
            session = self.registry.get(session_id)
            session.seek(expected_generation, generation, position)
            old = self.producers.pop(session_id, None)
            if old is not None:
                old.stop()
            try:
                self.producers[session_id] = self.session_starter(session)
            except Exception as error:
                message = error.message if isinstance(error, SessionProtocolError) else str(error)
                try:
                    session.fail(generation, "processor_start_failed", message)
                except SessionProtocolError:
                    pass
                raise
            return session.status()

    def _stop_session(self, session, expected_generation=None):
        status = session.stop(expected_generation)
        self.registry.remove(session.session_id)
        return status

    def stop(self, session_id, expected_generation):
        with self.lock:
            session = self.registry.get(session_id)
            status = self._stop_session(session, expected_generation)
            producer = self.producers.pop(session_id, None)
        if producer is not None:
            producer.stop()
        return status

    def stop_all(self):
        with self.lock:
            self.stop_counter += 1
            producers = list(self.producers.values())
            self.producers.clear()
            for session in self.registry.all():
                self._stop_session(session)
        for producer in producers:
            producer.stop()


def _error(error):
    return JSONResponse(status_code=error.status, content=error_body(error))


def create_session_router(service):
    router = APIRouter(prefix="/svp/sessions")

    def guarded(action):
        try:
            return action()
        except SessionProtocolError as error:
            return _error(error)

    @router.post("")
    def open_session(request: OpenSessionRequest):
        def action():
            session = service.open(request)
            return {"protocol_version": PROTOCOL_VERSION, "session_id": session.session_id,
                    "generation": session.generation, "state": session.state}

        return guarded(action)

    @router.get("/{session_id}")
    def session_status(session_id: str):
        return guarded(lambda: service.session(session_id).status())

    @router.get("/{session_id}/events")
    def session_events(session_id: str, after: int = Query(-1, ge=-1), limit: int = Query(128, ge=1, le=256)):
        def action():
            events, cursor = service.session(session_id).events_after(after, limit)
            return {"protocol_version": PROTOCOL_VERSION, "events": events, "next_cursor": cursor}

        return guarded(action)

    @router.post("/{session_id}/pause")
    def pause(session_id: str, command: GenerationCommand):
        return guarded(lambda: service.session(session_id).pause(command.generation))

    @router.post("/{session_id}/resume")
    def resume(session_id: str, command: GenerationCommand):
        return guarded(lambda: service.session(session_id).resume(command.generation))

    @router.post("/{session_id}/seek")
    def seek(session_id: str, request: SeekSessionRequest):
        return guarded(lambda: service.seek(session_id, request.expected_generation, request.generation,
                                            request.position))

    @router.get("/{session_id}/segments/{generation}/{filename}")
    def segment(session_id: str, generation: int, filename: str):
        def action():
            data = service.session(session_id).read_owned_file(generation, filename)
            return Response(content=data, media_type="video/mp4")

        return guarded(action)

    @router.delete("/{session_id}/segments/init")
    def acknowledge_init(session_id: str, command: GenerationCommand):
        return guarded(lambda: service.session(session_id).acknowledge_init(command.generation))

    @router.delete("/{session_id}/segments")
    def acknowledge_segment(session_id: str, ack: SegmentAcknowledgement):
        return guarded(lambda: service.session(session_id).acknowledge_segment(ack.generation, ack.sequence))

    @router.delete("/{session_id}")
    def stop(session_id: str, expected_generation: int = Query(..., ge=1), protocol_version: int = PROTOCOL_VERSION):
        def action():
            if protocol_version != PROTOCOL_VERSION:
                raise SessionProtocolError("invalid_protocol_version", "unsupported protocol version")
            return service.stop(session_id, expected_generation)

        return guarded(action)

    return router
