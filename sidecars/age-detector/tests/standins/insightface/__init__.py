"""Test stand-in for insightface (see insightface.app)."""
