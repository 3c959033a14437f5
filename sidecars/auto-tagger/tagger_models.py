"""Where the tagger model comes from: the configured folder, the data folder, the home folder, or
else a download from the model hub checked against its pins."""

import hashlib
import logging
import os
import shutil
from pathlib import Path

logger = logging.getLogger("auto-tagger")

MODEL_FILE = "model.onnx"
LABEL_FILE = "selected_tags.csv"
MODEL_IDS = ("vit-v3", "eva02-large-v3", "swinv2-v3")
HASH_CHUNK = 1024 * 1024


def _holds(folder, names):
    return all((folder / name).is_file() for name in names)


def _home_models():
    return Path.home() / ".tessara" / "models" / "tagger"


def verify_pinned_file(path, sha256, size):
    """Raises when a set pin does not match the file."""
    if size is not None:
        actual = path.stat().st_size
        if actual != size:
            raise ValueError(f"Size mismatch for {path.name}: expected {size} bytes, got {actual}")
    if sha256 is not None:
        digest = hashlib.sha256()
        with open(path, "rb") as f:
            for chunk in iter(lambda: f.read(HASH_CHUNK), b""):
                digest.update(chunk)
        if digest.hexdigest() != sha256.lower():
            raise ValueError(f"SHA-256 mismatch for {path.name}: expected {sha256.lower()}, got {digest.hexdigest()}")


def fetch_pinned_file(download, pin, filename, folder):
    """Fetches one file of a pinned repository into `folder` as a plain file and checks it; a file
    that fails its pin is deleted."""
    file_pin = pin["files"].get(filename, {})
    revision, sha256, size = pin.get("revision"), file_pin.get("sha256"), file_pin.get("bytes")
    unset = [what for what, value in (("revision", revision), ("SHA-256", sha256), ("size", size)) if value is None]
    if unset:
        logger.warning(
            "Model file %s of %s has no pinned %s; fetching it at the repository's current revision",
            filename, pin["repo_id"], ", ".join(unset),
        )
    kwargs = {"repo_id": pin["repo_id"], "filename": filename, "local_dir": str(folder)}
    if revision is not None:
        kwargs["revision"] = revision
    endpoint = os.environ.get("TESSARA_MODEL_HUB_URL")
    if endpoint:
        kwargs["endpoint"] = endpoint
    target = folder / filename
    try:
        fetched = Path(download(**kwargs))
        if fetched.is_symlink() or fetched.resolve() != target.resolve():
            source = fetched.resolve()
            partial = target.with_name(target.name + ".part")
            shutil.copyfile(source, partial)
            if fetched.is_symlink() and fetched.parent.resolve() == folder.resolve():
                fetched.unlink()
            os.replace(partial, target)
        verify_pinned_file(target, sha256, size)
    except Exception:
        for leftover in (target, target.with_name(target.name + ".part")):
            try:
                leftover.unlink()
            except OSError:
                pass
        raise
    return target


def download_model(pins):
    try:
        from huggingface_hub import hf_hub_download
    except ImportError:
        logger.warning("huggingface-hub not installed, cannot auto-download model")
        return None
    data_env = os.environ.get("TESSARA_DATA_DIR")
    data_dir = Path(data_env) if data_env else Path.home() / ".tessara"
    model_id = os.environ.get("TAGGER_MODEL", "vit-v3")
    pin = pins.get(model_id)
    if pin is None:
        logger.error("Unknown tagger model: %s", model_id)
        return None
    folder = data_dir / "models" / "tagger" / model_id
    try:
        folder.mkdir(parents=True, exist_ok=True)
        logger.info("Downloading tagger model from %s...", pin["repo_id"])
        for filename in (MODEL_FILE, LABEL_FILE):
            fetch_pinned_file(hf_hub_download, pin, filename, folder)
            logger.info("Downloaded %s", filename)
    except Exception as e:
        logger.error("Failed to download model: %s", e)
        return None
    return folder


def resolve_model_dir(pins):
    configured = os.environ.get("TAGGER_MODEL_DIR")
    if configured and _holds(Path(configured), (MODEL_FILE, LABEL_FILE)):
        return Path(configured)
    data_env = os.environ.get("TESSARA_DATA_DIR")
    if data_env:
        for model_id in MODEL_IDS:
            folder = Path(data_env) / "models" / "tagger" / model_id
            if _holds(folder, (MODEL_FILE, LABEL_FILE)):
                return folder
    for model_id in MODEL_IDS:
        folder = _home_models() / model_id
        if _holds(folder, (MODEL_FILE,)):
            return folder
    return download_model(pins)
